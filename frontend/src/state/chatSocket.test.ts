import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiProblem } from "../lib/errors";
import { ChatSocket, sameProfile, WS_EVENT, type ChannelStatus, type ServiceFrame } from "./chatSocket";

const ME = "101";
const ALEX = "9007199254740993101";

function harness(options: { status?: () => Promise<unknown> } = {}) {
  let handler: ((payload: unknown) => void) | null = null;
  const sent: { type: string; ref: string; data: unknown }[] = [];
  const statuses: ChannelStatus[] = [];
  const events: ServiceFrame[] = [];
  const reconnects: number[] = [];
  const deps = {
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "ws_status") return options.status ? options.status() : true;
      if (cmd === "ws_send") sent.push(JSON.parse(String(args?.payload)));
      return null;
    }),
    listen: vi.fn(async (event: string, h: (payload: unknown) => void) => {
      expect(event).toBe(WS_EVENT);
      handler = h;
      return () => (handler = null);
    }),
    log: { append: () => {} },
  };
  const socket = new ChatSocket(deps, {
    getOwnProfileId: () => ME,
    onStatusChange: (s) => statuses.push(s),
    onReconnect: () => reconnects.push(1),
    onEventsDropped: () => {},
    onEvent: (f) => events.push(f),
    onParseError: () => {},
  });
  const emit = (payload: unknown) => handler?.(payload);
  const frame = (value: unknown) => emit({ kind: "message", data: JSON.stringify(value) });
  return { socket, deps, sent, statuses, events, reconnects, emit, frame };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("ChatSocket", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] }));
  afterEach(() => vi.useRealTimers());

  it("an open between ws_connect and the status answer wins; a second open does not reconnect again", async () => {
    let answer!: (value: unknown) => void;
    const h = harness({ status: () => new Promise((resolve) => (answer = resolve)) });
    const started = h.socket.start();
    await vi.waitFor(() => expect(h.deps.invoke).toHaveBeenCalledWith("ws_status"));
    h.emit({ kind: "open" });
    answer(false);
    await started;
    expect(h.socket.isConnected()).toBe(true);
    h.emit({ kind: "open" });
    expect(h.reconnects).toEqual([]);
    h.emit({ kind: "close", code: 1006 });
    h.emit({ kind: "open" });
    expect(h.reconnects).toEqual([1]);
    expect(h.statuses).toEqual(["connecting", "connected", "reconnecting", "connected"]);
  });

  it("a ref answer of 401 fails with ApiProblem code unknown; 2xx resolves with its data", async () => {
    const h = harness();
    await h.socket.start();
    const failing = h.socket.send("thing", {});
    const ok = h.socket.send("thing", { a: 1 });
    await vi.waitFor(() => expect(h.sent).toHaveLength(2));
    expect(h.sent[0].ref).toMatch(/^\d+-[0-9a-z]{7}$/);
    h.frame({ type: "thing.result", ref: h.sent[0].ref, status: 401, data: {} });
    h.frame({ type: "thing.result", ref: h.sent[1].ref, status: 200, data: { done: true } });
    const error = (await failing.catch((e: unknown) => e)) as ApiProblem;
    expect(error).toBeInstanceOf(ApiProblem);
    expect([error.code, error.message]).toEqual(["unknown", "WS command failed with status 401"]);
    await expect(ok).resolves.toEqual({ done: true });
    expect(h.events).toEqual([]);
  });

  it("a message.send times out after 10 s unless a message event for the target answers it first", async () => {
    const h = harness();
    await h.socket.start();
    const lost = h.socket.send("message.send", { to: { profileId: ALEX }, type: "Text", body: { text: "a" } });
    const lostError = lost.catch((e: unknown) => e as Error);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(((await lostError) as Error).message).toBe("WebSocket command timed out");

    const echoed = h.socket.send("message.send", { to: { profileId: ALEX }, type: "Text", body: { text: "b" } });
    await settle();
    const message = { id: "7000000000000000001", conversationId: `${ME}:${ALEX}`, senderId: ME, type: "Text", body: { text: "b" } };
    h.frame({ type: "message", seq: 4, id: "evt-1", data: message });
    await expect(echoed).resolves.toEqual(message);
    expect(h.events.map((e) => e.seq)).toEqual([4]);
  });

  it("a close rejects what waits; sends fail at once while not connected and after stop", async () => {
    const h = harness();
    await h.socket.start();
    const waiting = h.socket.send("thing", {}).catch((e) => e.message);
    await settle();
    h.emit({ kind: "close" });
    expect(await waiting).toBe("WebSocket closed");
    await expect(h.socket.send("thing", {})).rejects.toThrow("WebSocket not connected");
    h.socket.stop();
    h.emit({ kind: "open" });
    expect(h.socket.isConnected()).toBe(false);
    expect(h.statuses.at(-1)).toBe("disconnected");
  });
});

describe("sameProfile", () => {
  it.each([
    ["9007199254740993", "9007199254740993", true],
    ["9007199254740993", "9007199254740992", false],
    [101, "101", true],
    ["0101", "101", true],
    [9007199254740993, "9007199254740993", false],
    [null, null, false],
  ])("%s vs %s", (a, b, same) => expect(sameProfile(a, b)).toBe(same));
});
