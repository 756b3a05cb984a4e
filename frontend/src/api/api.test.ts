import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNativeTransport } from "../bridge";
import { ApiProblem } from "../lib/errors";
import { NativeLayer } from "../native/nativeLayer";
import { installFakeNative, type FakeNativeCore, type FakeRoute } from "../testing/fakeNative";
import { createApi } from "./api";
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
