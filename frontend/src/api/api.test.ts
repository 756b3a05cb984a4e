import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNativeTransport } from "../bridge";
import { ApiProblem, BannedTermsError } from "../lib/errors";
import { NativeLayer } from "../native/nativeLayer";
import { installFakeNative, type FakeNativeCore, type FakeRoute } from "../testing/fakeNative";
import { createApi } from "./api";
import { loadMySettings, NSFW_PENDING_KEY } from "./queries";
import { MemoryStorage } from "../testing/memoryStorage";
import { createAccountApi } from "./accountApi";
import { createProfileApi } from "./profileApi";
import { createServiceApi } from "./serviceApi";

let fake: FakeNativeCore;

function service(routes: Record<string, FakeRoute | FakeRoute[]>) {
  fake = installFakeNative({ routes });
  setNativeTransport(fake.transport);
  const layer = new NativeLayer();
  const fetchRest = layer.fetchRest.bind(layer);
  const api = createApi(fetchRest);
  return { api, serviceApi: createServiceApi(api, fetchRest) };
}

const lastRequest = () => fake.calls.filter((c) => c.cmd === "request").at(-1)?.args as Record<string, unknown>;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setNativeTransport(null);
});

describe("service calls", () => {
  it.each([
    [{ status: 204 }, undefined],
    [{ status: 200, body: "" }, undefined],
    [{ status: 200, body: { id: "5" } }, { id: "5" }],
  ])("answer %j gives %j", async (route, value) => {
    const { api } = service({ "GET /me": route });
    expect(await api("GET /me")).toEqual(value);
  });

  it("sends the public configuration without a session and the flags with the location", async () => {
    const { serviceApi } = service({ "GET /config": { status: 200, body: {} }, "GET /flags": { status: 200, body: { items: [] } } });
    await serviceApi.getConfig();
    expect(lastRequest()).toEqual({ method: "GET", path: "/api/v1/config", unauthenticated: true });
    await serviceApi.getFlags("u33dc0cppjs7");
    expect(lastRequest()).toEqual({ method: "GET", path: "/api/v1/flags?geohash=u33dc0cppjs7" });
    await serviceApi.getFlags(undefined);
    expect(lastRequest().path).toBe("/api/v1/flags");
  });

  it("sends bytes raw, signed when taken in the app", async () => {
    const { api } = service({ "POST /media/chat": { status: 200, body: { hash: "h" } } });
    await api("POST /media/chat", { body: new Uint8Array([7, 8]), contentType: "image/jpeg", takenInApp: true });
    expect(lastRequest()).toEqual({ method: "POST", path: "/api/v1/media/chat", body: [7, 8], contentType: "image/jpeg", signed: true });
  });

  it("throws the service's problem with its code and the caller's failure text", async () => {
    const { serviceApi } = service({ "GET /me/warnings": { status: 403, body: { code: "forbidden", title: "No" } } });
    const error = await serviceApi.getAccountWarnings().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiProblem);
    expect(error).toMatchObject({ status: 403, code: "forbidden", message: "Failed to load account warnings" });
  });

  it("tells refused words in a profile update apart, by field", async () => {
    const terms = { displayName: { value: "badword", terms: ["badword"] } };
    const { serviceApi } = service({ "PATCH /me/profile": { status: 400, body: { code: "banned_terms", title: "No", terms } } });
    const error = await serviceApi.patchOwnProfile({ displayName: "badword" }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(BannedTermsError);
    expect(error).toMatchObject({ status: 400, fields: terms, message: "Your profile contains words that aren't allowed. Nothing was saved." });
  });

  it.each([
    ["1a", false],
    ["123", true],
  ])("a tap to profile %s reaches the service: %s", async (id, sent) => {
    const { serviceApi } = service({ "POST /profiles/123/taps": { status: 200, body: { mutual: false } } });
    const result = await serviceApi.tap(id, 2).then(() => "sent", (e: unknown) => e);
    if (sent) expect(lastRequest()).toMatchObject({ method: "POST", path: "/api/v1/profiles/123/taps" });
    else {
      expect(result).toMatchObject({ status: 400, message: "Invalid profile ID" });
      expect(fake.calls.some((c) => c.cmd === "request")).toBe(false);
    }
  });

  it.each([
    ["a different choice is sent and the service's answer leads", "1", false, { status: 200, body: { privacy: { showExplicitMedia: true } } }, true, true],
    ["an equal choice sends nothing", "0", false, undefined, false, false],
    ["a failed send keeps the service's value", "1", false, { status: 500, body: { code: "oops" } }, false, true],
    ["no choice sends nothing", null, true, undefined, true, false],
  ])("explicit-media choice from onboarding: %s", async (_, pending, stored, patchAnswer, shown, patched) => {
    vi.stubGlobal("localStorage", new MemoryStorage());
    if (pending !== null) localStorage.setItem(NSFW_PENDING_KEY, pending);
    const routes: Record<string, FakeRoute> = { "GET /me/settings": { status: 200, body: { privacy: { showExplicitMedia: stored } } } };
    if (patchAnswer) routes["PATCH /me/settings"] = patchAnswer;
    const { serviceApi } = service(routes);
    let flag: boolean | null = null;
    await loadMySettings(serviceApi, { setShowFlag: (show) => (flag = show) });
    expect(flag).toBe(shown);
    expect(fake.calls.some((c) => (c.args as { method?: string })?.method === "PATCH")).toBe(patched);
    expect(localStorage.getItem(NSFW_PENDING_KEY)).toBeNull();
    vi.unstubAllGlobals();
  });

  it("passes transport failures on unchanged", async () => {
    const { api } = service({ "GET /me": { status: 0, error: { kind: "Http", message: "reset by peer" } } });
    await expect(api("GET /me")).rejects.toMatchObject({ kind: "Http", prettyMessage: "reset by peer" });
  });

  it("keeps the inspector's free requests on service paths", async () => {
    const { serviceApi } = service({});
    await expect(serviceApi.request("https://elsewhere.example/x")).rejects.toThrow(/Not a service path/);
    await expect(serviceApi.request("//elsewhere.example/x")).rejects.toThrow(/Not a service path/);
    expect((await serviceApi.request("/status")).status).toBe(200);
  });
});

describe("failure texts of the service calls", () => {
  const failing = { status: 500, body: { code: "internal", title: "Boom" } };
  it.each([
    ["getCatalogs", "GET /catalogs", "Failed to load genders"],
    ["getMySettings", "GET /me/settings", "Failed to load profile"],
  ] as const)("%s fails with %s's own text", async (method, route, text) => {
    const { serviceApi } = service({ [route]: failing });
    await expect(serviceApi[method]()).rejects.toMatchObject({ message: text });
  });

  it.each([
    [{ retryAfterSeconds: 90 }, "Too many attempts. You can try again in 1:30."],
    [{}, "Too many requests. Please wait a moment."],
  ])("a rate-limited e-mail change with %j tells how long to wait", async (extra, text) => {
    const { api } = service({
      "POST /me/email/change": { status: 429, body: { code: "rate_limited", ...extra } },
      "PUT /me/email": { status: 429, body: { code: "rate_limited", ...extra } },
    });
    const account = createAccountApi({ api });
    await expect(account.changeEmail("new@example.test", "pw")).rejects.toMatchObject({ message: text });
    await expect(account.confirmEmailChange("123456")).rejects.toMatchObject({ message: text });
  });

  it("saving favourite songs fails with the songs' text", async () => {
    const { api } = service({ "PUT /me/songs": failing });
    await expect(createProfileApi({ api }).setSongIds(["1"])).rejects.toMatchObject({ message: "Couldn't save favorite songs" });
  });
});
