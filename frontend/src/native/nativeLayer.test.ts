import { encode } from "@msgpack/msgpack";
import i18next from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNativeTransport } from "../bridge";
import { installFakeNative, type FakeNativeCore, type FakeNativeOptions } from "../testing/fakeNative";
import { requestLog } from "../state/requestLog";
import { NativeLayer } from "./nativeLayer";

let fake: FakeNativeCore;
let layer: NativeLayer;

function setUp(options: FakeNativeOptions = {}) {
  fake = installFakeNative(options);
  setNativeTransport(fake.transport);
  layer = new NativeLayer();
}

const requests = () => fake.calls.filter((c) => c.cmd === "request");

beforeEach(() => {
  vi.useFakeTimers();
  requestLog.clear();
  (globalThis as { window?: EventTarget }).window = new EventTarget();
});
afterEach(() => {
  vi.useRealTimers();
  setNativeTransport(null);
  delete (globalThis as { window?: EventTarget }).window;
});

describe("command wrapper", () => {
  it("announces an expired token once per recognition and rethrows the error unchanged", async () => {
    setUp();
    const error = { kind: "TokenExpired" };
    const seen = vi.fn();
    window.addEventListener("qv:token-expired", seen);
    const failing = { ...fake.transport, invoke: async () => Promise.reject(error) };
    setNativeTransport(failing);
    await expect(layer.callMethod("refresh_token")).rejects.toBe(error);
    const recognised = layer.asAppError(error);
    expect(recognised?.prettyMessage).toBe("Your login token has expired. Please sign in again.");
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("logs commands with redacted arguments and cut bodies", async () => {
    setUp({ answers: { login: { profileId: "1", restriction: null } } });
    await layer.callMethod("login", { email: "a@b.c", password: "hunter2", keepDevice: true });
    const long = "word ".repeat(4_001);
    setUp({ answers: { ws_log_event: null } });
    await layer.callMethod("ws_log_event", { message: long });
    const [last, first] = requestLog.entries();
    expect(first.requestBody).toContain('"password": "[REDACTED]"');
    expect(first).toMatchObject({ kind: "command", method: "INVOKE", path: "login", status: 200, success: true });
    expect(last.requestBody!.endsWith("\n... (truncated)")).toBe(true);
    expect(last.requestBody!.length).toBe(20_000 + "\n... (truncated)".length);
  });

  it("hides the one-time code of a password reset in the log", async () => {
    setUp({ answers: { reset_password: null } });
    await layer.callMethod("reset_password", { email: "a@b.c", code: "123456", password: "pw" });
    expect(requestLog.entries()[0].requestBody).not.toContain("123456");
  });

  it("registers explicit hashes from answers and blurs their URLs", async () => {
    setUp({ answers: { get_thing: { items: [{ explicit: true, hash: "ABC" }, { explicit: false, hash: "def" }] } } });
    await layer.callMethod("get_thing");
    expect(layer.explicitMedia.has("abc")).toBe(true);
    expect(layer.explicitMedia.has("def")).toBe(false);
    expect(layer.explicitMedia.blurUrl("https://m.example/images/abc?w=300")).toBe("https://m.example/images/abc?w=300&blur=1");
    expect(layer.explicitMedia.blurUrl("https://m.example/images/abc")).toBe("https://m.example/images/abc?blur=1");
    expect(layer.explicitMedia.blurUrl("https://m.example/images/abc?blur=1")).toBe("https://m.example/images/abc?blur=1");
    expect(layer.explicitMedia.blurUrl("https://m.example/images/def")).toBe("https://m.example/images/def");
    layer.explicitMedia.setShowFlag(true);
    expect(layer.explicitMedia.blurUrl("https://m.example/images/abc")).toBe("https://m.example/images/abc");
  });
});

describe("service requests", () => {
  it("sends the request command with only the options given", async () => {
    setUp({ routes: { "POST /me/inviter/answer": { status: 204 } } });
    const answer = await layer.fetchRest("/api/v1/me/inviter/answer", { method: "POST", body: { known: true } });
    expect(answer.status).toBe(204);
    expect(requests()[0].args).toEqual({
      method: "POST",
      path: "/api/v1/me/inviter/answer",
      body: Array.from(new TextEncoder().encode('{"known":true}')),
    });
  });

  it("refuses body and raw body together", async () => {
    setUp();
    await expect(layer.fetchRest("/api/v1/x", { body: {}, rawBody: new Uint8Array(1) })).rejects.toThrow(
      "Cannot provide both body and rawBody in fetchRest",
    );
    expect(requests()).toEqual([]);
  });

  it("reports upload progress as a bounded fraction", async () => {
    setUp({ routes: { "POST /media/chat": { status: 200, body: {} } } });
    const fractions: number[] = [];
    const invoke = fake.transport.invoke;
    fake.transport.invoke = async (cmd, args) => {
      const channel = (args as { onProgress?: { onmessage: (m: unknown) => void } }).onProgress;
      channel?.onmessage({ sent: 5, total: 10 });
      channel?.onmessage({ sent: 12, total: 10 });
      channel?.onmessage({ sent: 3, total: 0 });
      return invoke(cmd, args);
    };
    await layer.fetchRest("/api/v1/media/chat", { method: "POST", rawBody: new Uint8Array([1, 2]), onUploadProgress: (f) => fractions.push(f) });
    expect(fractions).toEqual([0.5, 1, 0]);
    expect(requestLog.entries()[0].requestBody).toBe("[2 bytes]");
  });

  it.each([
    ["not bytes", "a text"],
    ["no status", encode({ body: new Uint8Array() })],
    ["text body", encode({ status: 200, body: "hello" })],
    ["not MessagePack", new Uint8Array([0xc1])],
  ])("fails an answer that is %s", async (_, answer) => {
    setUp({ answers: { request: answer } });
    await expect(layer.fetchRest("/api/v1/me")).rejects.toThrow();
  });

  it("refuses an offline request in the member's language", async () => {
    setUp();
    setNativeTransport({ ...fake.transport, invoke: async () => Promise.reject({ kind: "Connect", message: "refused" }) });
    await expect(layer.callMethod("auth_state")).rejects.toMatchObject({ kind: "Connect" });
    await i18next.init({ lng: "de-DE", resources: { "de-DE": { translation: { offline: { request_failed: "Du bist offline." } } } } });
    try {
      await expect(layer.fetchRest("/api/v1/me")).rejects.toEqual({ kind: "Connect", message: "Du bist offline." });
    } finally {
      await i18next.changeLanguage("en-US");
    }
    expect(requests()).toEqual([]);
  });

  it("goes offline on a connection failure, refuses requests locally and probes every 15 s", async () => {
    setUp();
    setNativeTransport({ ...fake.transport, invoke: async () => Promise.reject({ kind: "Connect", message: "refused" }) });
    await expect(layer.callMethod("auth_state")).rejects.toMatchObject({ kind: "Connect" });
    expect(layer.connectivity.isOffline()).toBe(true);

    setNativeTransport(fake.transport);
    await expect(layer.fetchRest("/api/v1/me")).rejects.toEqual({ kind: "Connect", message: "You're offline." });
    expect(requests()).toEqual([]);

    // The probe keeps failing with connection errors, then is answered.
    let probeFailures = 2;
    const answering = fake.transport.invoke;
    setNativeTransport({
      ...fake.transport,
      invoke: async (cmd, args) => {
        if (probeFailures-- > 0) {
          fake.calls.push({ cmd, args, at: Date.now() });
          throw { kind: "Connect" };
        }
        return answering(cmd, args);
      },
    });
    await vi.advanceTimersByTimeAsync(14_999);
    expect(requests()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(requests()).toHaveLength(3);
    expect(requests()[0].args).toEqual({ method: "GET", path: "/status", unauthenticated: true });
    expect(layer.connectivity.isOffline()).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(requests()).toHaveLength(3);
  });
});

describe("maintenance and outdated client", () => {
  it("ends maintenance on a service command's success, not on a local one", async () => {
    setUp({
      routes: { "GET /me": { status: 503, body: { code: "maintenance" } } },
      answers: { set_app_active: null, refresh_token: { profileId: "1", restriction: null } },
    });
    await layer.fetchRest("/api/v1/me");
    await layer.callMethod("set_app_active", { active: true });
    expect(layer.maintenance.current()).not.toBeNull();
    await layer.callMethod("refresh_token");
    expect(layer.maintenance.current()).toBeNull();
  });

  it("enters maintenance on a 503 with an unparsable end time and leaves it on the next 200", async () => {
    setUp({
      routes: {
        "GET /me": [
          { status: 503, body: { code: "maintenance", maintenance: { message: "  Upgrading  ", until: "soon-ish" } } },
          { status: 200, body: { id: "1" } },
        ],
      },
    });
    const ended = vi.fn();
    layer.maintenance.onEnd(ended);
    await layer.fetchRest("/api/v1/me");
    expect(layer.maintenance.current()).toEqual({ message: "Upgrading", until: null });
    await layer.fetchRest("/api/v1/me");
    expect(layer.maintenance.current()).toBeNull();
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it("probes /status every 30 s while in maintenance, one probe at a time", async () => {
    setUp({
      routes: {
        "GET /me": { status: 503, body: { code: "maintenance", maintenance: { until: "2030-01-01T10:00:00Z" } } },
        "GET /status": [{ status: 503, body: { code: "maintenance" } }, { status: 200, body: {} }],
      },
    });
    await layer.fetchRest("/api/v1/me");
    expect(layer.maintenance.current()?.until).toBe("2030-01-01T10:00:00Z");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(layer.maintenance.current()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(layer.maintenance.current()).toBeNull();
    const probes = requests().filter((c) => (c.args as { path: string }).path === "/status");
    expect(probes).toHaveLength(2);
  });

  it.each([
    ["a command error", (l: NativeLayer) => l.outdatedClient.readError({ kind: "Api", message: { code: "client_outdated", message: "Too old" } }), "Too old"],
    ["a 426 answer", (l: NativeLayer) => l.outdatedClient.readAnswer(426, JSON.stringify({ code: "client_outdated", title: "Upgrade" })), "Upgrade"],
    ["the native event", (l: NativeLayer) => l.outdatedClient.readEvent({ code: "client_outdated" }), ""],
  ])("detects an outdated client from %s, once, until dismissed", (_, detect, message) => {
    setUp();
    detect(layer);
    expect(layer.outdatedClient.current()).toEqual({ code: "client_outdated", message });
    layer.outdatedClient.readError({ kind: "Api", message: { code: "client_outdated", message: "later" } });
    expect(layer.outdatedClient.current()?.message).toBe(message);
    layer.outdatedClient.dismiss();
    detect(layer);
    expect(layer.outdatedClient.current()).toBeNull();
  });
});
