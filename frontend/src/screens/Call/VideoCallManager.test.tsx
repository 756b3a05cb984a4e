import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";
import { CallManager, type CallApi } from "../../state/calls/callManager";
import { CallSession } from "../../state/calls/callSession";
import { FakeRoom } from "../../testing/fakeRoom";
import { CallOverlay } from "./VideoCallManager";

// The overlay as the page renders it from the call manager's state.

vi.mock("../../state/pictures", () => ({
  pictureUrl: (hash: string | null, size: string) => (hash ? `qvmedia://localhost/picture/${size}/${hash}` : null),
}));

const english = (_key: string, text: string) => text;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function manager(profile: { displayName: string; imageHash: string | null }) {
  const api: CallApi = {
    startVideoCall: async () => ({ result: "SUCCESS", channelId: "ch1", token: "t1", maxSeconds: 60, url: "wss://rooms.example.test" }),
    joinVideoCall: async () => ({ token: "t2", url: "wss://rooms.example.test" }),
    leaveVideoCall: async () => {},
    renewVideoCallToken: async () => ({ result: "SUCCESS", token: "t3", maxSeconds: 900 }),
    getVideoCallAllowance: async () => ({ remainingSeconds: 1200 }),
  };
  const room = new FakeRoom();
  return new CallManager({
    api,
    createSession: (url, handlers, facing) => new CallSession(url, handlers, facing, async () => room),
    hasPeerConnection: () => true,
    userId: () => "101",
    startWithCamera: () => true,
    facing: () => "user",
    loadProfile: async () => profile,
    toast: () => {},
    history: { push: () => {}, isOnTop: () => false, back: () => {} },
    timers: { set: () => 0, clear: () => {}, now: () => 0 },
    warn: () => {},
    t: english,
  });
}

function overlay(calls: CallManager): string {
  return renderToStaticMarkup(<CallOverlay state={calls.get()} manager={calls} t={english} />);
}

describe("the ringing overlay", () => {
  it("shows the caller's picture inside the pulsing ring once their profile is loaded", async () => {
    const calls = manager({ displayName: "Alex", imageHash: "h1" });
    calls.onIncoming({ channelId: "ch9", senderId: "102" });
    expect(overlay(calls)).not.toContain("<img");
    await settle();
    const html = overlay(calls);
    expect(html).toMatch(/<div class="call-avatar"><span class="call-ring" aria-hidden="true"><\/span><img class="call-picture" src="qvmedia:\/\/localhost\/picture\/320x320\/h1"/);
    expect(html).toContain("<h2>Alex</h2>");
    expect(html).toContain("Incoming video call");
  });

  it("shows the callee's picture while calling out, and their initial when they have none", async () => {
    const withPicture = manager({ displayName: "Robin", imageHash: null });
    await withPicture.startOutgoing("102", "Robin", "h2");
    expect(overlay(withPicture)).toContain('src="qvmedia://localhost/picture/320x320/h2"');
    expect(overlay(withPicture)).toContain("Calling...");

    const without = manager({ displayName: "Robin", imageHash: null });
    await without.startOutgoing("102", "robin", null);
    expect(overlay(without)).toMatch(/<span class="call-picture call-initial" aria-hidden="true">R<\/span>/);
  });
});
