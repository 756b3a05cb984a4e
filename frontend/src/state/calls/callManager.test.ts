import { describe, expect, it } from "vitest";
import { FakeRoom } from "../../testing/fakeRoom";
import { CallManager, type CallApi, type StartAnswer } from "./callManager";
import { CallSession } from "./callSession";

// The call client against a fake room: the real session and state machine,
// the service's answers scripted, time on a clock the test drives.

const ROOM = "wss://rooms.example.test";
const english = (_key: string, text: string) => text;

class Clock {
  time = 0;
  now = () => this.time;
  private timers: { at: number; work: () => void; id: number }[] = [];
  private nextId = 1;
  set = (work: () => void, ms: number) => {
    const id = this.nextId++;
    this.timers.push({ at: this.time + ms, work, id });
    return id;
  };
  clear = (id: unknown) => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };
  pending = () => this.timers.map((t) => t.at - this.time);
  async advance(ms: number) {
    const until = this.time + ms;
    for (;;) {
      const next = this.timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0];
      if (!next) break;
      this.timers = this.timers.filter((t) => t !== next);
      this.time = next.at;
      next.work();
      await settle();
    }
    this.time = until;
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function setUp(options: { start?: StartAnswer; renewals?: { result?: string; token?: string; maxSeconds?: number }[]; peerConnection?: boolean; url?: string } = {}) {
  const room = new FakeRoom();
  const clock = new Clock();
  const calls: string[] = [];
  const toasts: string[] = [];
  const warnings: string[] = [];
  const history = { depth: 0, backs: 0 };
  const renewals = [...(options.renewals ?? [])];
  const api: CallApi = {
    startVideoCall: async (profileId) => {
      calls.push(`start ${profileId}`);
      return options.start ?? { result: "SUCCESS", channelId: "ch1", token: "t1", maxSeconds: 60, url: options.url ?? ROOM };
    },
    joinVideoCall: async (channelId) => {
      calls.push(`join ${channelId}`);
      return { token: "t2", url: options.url ?? ROOM };
    },
    leaveVideoCall: async (channelId) => void calls.push(`leave ${channelId}`),
    renewVideoCallToken: async () => {
      calls.push(`renew @${clock.time / 1000}`);
      return renewals.shift() ?? { result: "SUCCESS", token: "tr", maxSeconds: 900 };
    },
    getVideoCallAllowance: async () => {
      calls.push("allowance");
      return { remainingSeconds: 1200 };
    },
  };
  const manager = new CallManager({
    api,
    createSession: (url, handlers, facing) => new CallSession(url, handlers, facing, async () => room),
    hasPeerConnection: () => options.peerConnection ?? true,
    userId: () => "101",
    startWithCamera: () => true,
    facing: () => "user",
    loadProfile: async () => ({ displayName: "  Alex  ", imageHash: "h1" }),
    toast: (text) => toasts.push(text),
    history: { push: () => void history.depth++, isOnTop: () => history.depth > 0, back: () => { history.depth--; history.backs++; } },
    timers: clock,
    warn: (message) => warnings.push(message),
    t: english,
  });
  return { manager, room, clock, calls, toasts, warnings, history };
}

describe("video calls", () => {
  it("calls out, becomes active when the other member joins, renews its token and hangs up once", async () => {
    const { manager, room, clock, calls, history } = setUp({ renewals: [{ result: "success", token: "t3", maxSeconds: 900 }] });
    await manager.startOutgoing("102", "Robin", null);
    expect(manager.get().phase).toBe("outgoing-ringing");
    expect(room.connected).toEqual({ url: ROOM, token: "t1" });
    expect([room.microphone, room.camera]).toEqual([[true], [{ enabled: true, facingMode: "user" }]]);
    expect(manager.get().localVideo).not.toBeNull();

    room.remoteArrives();
    expect(manager.get()).toMatchObject({ phase: "active", remoteCameraOff: false });
    expect(manager.get().remoteVideo).not.toBeNull();
    // maxSeconds 60: the first renewal is due at once; the answer's 900 puts the next at 600 s.
    await clock.advance(0);
    expect(manager.get().call?.token).toBe("t3");
    expect(clock.pending()).toEqual([600_000]);
    await clock.advance(600_000);
    expect(calls.filter((c) => c.startsWith("renew"))).toEqual(["renew @0", "renew @600"]);

    // An ended event during the hang-up does not end the call a second time.
    const hangingUp = manager.hangUp();
    manager.onEnded({ channelId: "ch1", result: "SUCCESS" });
    await hangingUp;
    await settle();
    expect(manager.get().phase).toBe("idle");
    expect(calls.filter((c) => c.startsWith("leave"))).toEqual(["leave ch1"]);
    expect([room.disconnects, history.depth, history.backs, clock.pending()]).toEqual([1, 0, 1, []]);
    expect(calls).toContain("allowance");
  });

  it("backs off when every token leaves no margin", async () => {
    const short = { result: "SUCCESS", token: "s", maxSeconds: 60 };
    const { manager, room, clock, calls } = setUp({ renewals: [short, short, short, short, { result: "SUCCESS", token: "l", maxSeconds: 900 }] });
    await manager.startOutgoing("102", "Robin", null);
    room.remoteArrives();
    await clock.advance(1_000_000);
    // 30, 60, 120 and 240 s apart, then the long token's 600 s (due at 1,050 s).
    expect(calls.filter((c) => c.startsWith("renew"))).toEqual(["renew @0", "renew @30", "renew @90", "renew @210", "renew @450"]);
    expect(clock.pending()).toEqual([50_000]);
  });

  it("answers an incoming call: the caller's name, active at once, ignoring other calls and other channels' ends", async () => {
    const { manager, room, calls, toasts } = setUp();
    manager.onIncoming({ channelId: 7 });
    manager.onIncoming({ channelId: "ch9" });
    expect(manager.get().phase).toBe("idle");
    manager.onIncoming({ channelId: "ch9", senderId: 102 });
    expect(manager.get().call).toMatchObject({ displayName: "Someone", otherProfileId: "102" });
    await settle();
    expect(manager.get().call).toMatchObject({ displayName: "Alex", imageHash: "h1" });
    manager.onIncoming({ channelId: "ch10", senderId: "103" });
    expect(manager.get().call?.channelId).toBe("ch9");

    await manager.accept();
    expect(manager.get().phase).toBe("active");
    expect(room.connected).toEqual({ url: ROOM, token: "t2" });
    manager.onEnded({ channelId: "other" });
    expect(manager.get().phase).toBe("active");
    manager.onEnded({ channelId: "ch9", result: "declined" });
    await settle();
    await settle();
    expect([manager.get().phase, toasts]).toEqual(["idle", ["Call declined"]]);
    expect(calls).toEqual(["join ch9", "leave ch9", "allowance"]);
  });

  it.each([
    [{ peerConnection: false }, "Video calls aren't supported on this device"],
    [{ url: "ws://rooms.example.test" }, "Could not connect the call"],
    [{ url: "https://rooms.example.test" }, "Could not connect the call"],
  ])("ends an accepted call that cannot reach its room (%j)", async (options, text) => {
    const { manager, room, calls, toasts, warnings, history } = setUp(options);
    manager.onIncoming({ channelId: "ch9", senderId: "102" });
    await manager.accept();
    expect(manager.get().phase).toBe("idle");
    expect([toasts, warnings, room.connected]).toEqual([[text], ["[video-call] failed to join the call session"], null]);
    expect(calls).toEqual(["join ch9", "leave ch9", "allowance"]);
    expect([history.depth, history.backs]).toEqual([0, 1]);
  });

  it("keeps a call whose microphone was refused, muted, with one toast", async () => {
    const { manager, room, toasts } = setUp();
    room.failMicrophone = true;
    manager.onIncoming({ channelId: "ch9", senderId: "102" });
    await manager.accept();
    expect(manager.get()).toMatchObject({ phase: "active", micMuted: true, cameraOff: false });
    expect(toasts).toEqual(["Camera or microphone access was denied"]);
  });

  it.each([
    [{ result: "EXCEED_LENGTH_LIMIT" }, "You've used up your video call time."],
    [{ result: "TARGET_PROFILE_UNAVAILABLE" }, "This person is unavailable"],
    [{ result: "SUCCESS", channelId: "ch1" }, "Failed to start video call"],
  ])("shows a refused start (%j) and ends", async (start, text) => {
    const { manager, toasts, calls } = setUp({ start });
    await manager.startOutgoing("102", "Robin", null);
    expect([manager.get().phase, toasts]).toEqual(["idle", [text]]);
    expect(calls.some((c) => c.startsWith("leave"))).toBe(false);
  });

  it("ends an outgoing call on an ended event that comes before its channel, and on going back without a second step", async () => {
    const first = setUp();
    first.room.holdConnect = new Promise(() => undefined);
    void first.manager.startOutgoing("102", "Robin", null);
    first.manager.onEnded({ channelId: "any", result: "UNANSWERED" });
    await settle();
    expect([first.manager.get().phase, first.toasts]).toEqual(["idle", ["No answer"]]);

    const second = setUp();
    second.manager.onIncoming({ channelId: "ch9", senderId: "102" });
    await second.manager.accept();
    second.history.depth--; // the window went back
    second.manager.onPopState();
    await settle();
    await settle();
    expect([second.manager.get().phase, second.history.backs]).toEqual(["idle", 0]);
    expect(second.calls).toContain("leave ch9");
  });
});
