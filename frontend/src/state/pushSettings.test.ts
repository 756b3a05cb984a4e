import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../testing/memoryStorage";
import { noticeSettings } from "./notices";
import { changePush, pushSwitches, resetPushSettings, syncPushSettings, type PushService, type PushSettings } from "./pushSettings";

let storage: MemoryStorage;

beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
});
afterEach(() => vi.unstubAllGlobals());

/** A service holding `record`; PATCHes merge into it and answer it whole. */
function service(record: PushSettings, fail = 0) {
  const sent: PushSettings[] = [];
  let gets = 0;
  let failures = fail;
  const api: PushService = {
    get: async () => (gets++, { ...record }),
    update: async (push) => {
      sent.push(push);
      if (failures-- > 0) throw new Error("down");
      Object.assign(record, push);
      return { ...record };
    },
  };
  return { api, sent, record, gets: () => gets };
}

const ALL_ON = { messages: true, taps: true, foreground: true, messagePreview: true, viewedProfile: true, blocked: true };

describe("sign-in sync of the notification switches", () => {
  it("sends the choices kept only on this device once, then marks them moved", async () => {
    storage.setItem("notif_chat_enabled", "false");
    storage.setItem("notif_push_kinds", JSON.stringify({ messagePreview: false, viewedProfile: true }));
    const s = service({ ...ALL_ON });
    await syncPushSettings(s.api);
    expect(s.sent).toEqual([{ messagePreview: false, messages: false }]);
    expect(storage.getItem("notif_prefs_moved_to_server")).toBe("true");

    // The next sign-in reads the service instead, even with the keys set.
    s.record.taps = false;
    await syncPushSettings(s.api);
    expect(s.sent).toHaveLength(1);
    expect(s.gets()).toBe(1);
    expect(storage.getItem("notif_taps_enabled")).toBe("false");
  });

  it("a failed move is tried again at the next sign-in", async () => {
    storage.setItem("notif_taps_enabled", "false");
    const s = service({ ...ALL_ON }, 1);
    await expect(syncPushSettings(s.api)).rejects.toThrow("down");
    expect(storage.getItem("notif_prefs_moved_to_server")).toBeNull();
    await syncPushSettings(s.api);
    expect(s.sent).toEqual([{ taps: false }, { taps: false }]);
    expect(storage.getItem("notif_prefs_moved_to_server")).toBe("true");
  });

  it("without local choices stores the service's, keeping kinds this page does not know", async () => {
    storage.setItem("notif_push_kinds", JSON.stringify({ groupCalls: false }));
    storage.setItem("notif_prefs_moved_to_server", "true");
    const s = service({ ...ALL_ON, messages: false, blocked: false, newKind: false, label: "x" });
    await syncPushSettings(s.api);
    expect(s.sent).toEqual([]);
    expect(storage.getItem("notif_chat_enabled")).toBe("false");
    expect(JSON.parse(storage.getItem("notif_push_kinds")!)).toEqual({ groupCalls: false, blocked: false, newKind: false });
    const notices = noticeSettings();
    expect(notices.chat).toBe(false);
    expect([...notices.kindsOff].sort()).toEqual(["blocked", "groupCalls", "newKind"]);
  });

  it("stores nothing when the member changed while the answer was on its way", async () => {
    const s = service({ ...ALL_ON, taps: false });
    await syncPushSettings(s.api, () => false);
    expect(storage.getItem("notif_taps_enabled")).toBeNull();
    expect(storage.getItem("notif_prefs_moved_to_server")).toBeNull();
  });
});

describe("resetting all settings", () => {
  it("turns every offered kind back on at the service, leaving kinds it does not know", async () => {
    storage.setItem("notif_push_kinds", JSON.stringify({ blocked: false, groupCalls: false }));
    const s = service({ ...ALL_ON, blocked: false, messages: false, groupCalls: false });
    await resetPushSettings(s.api);
    expect(s.sent).toEqual([ALL_ON]);
    expect(s.record.groupCalls).toBe(false);
    expect(noticeSettings()).toMatchObject({ chat: true, kindsOff: new Set(["groupCalls"]) });
  });
});

describe("changing one switch", () => {
  it("counts at once and sends only that kind", async () => {
    const s = service({ ...ALL_ON });
    const done = changePush(s.api, "messagePreview", false);
    expect(noticeSettings().kindsOff.has("messagePreview")).toBe(true);
    expect(pushSwitches().get().messagePreview).toBe(false);
    await done;
    expect(s.sent).toEqual([{ messagePreview: false }]);
  });

  it("a refused change puts the switch back, unless a later change moved it since", async () => {
    const s = service({ ...ALL_ON }, 1);
    await expect(changePush(s.api, "messages", false)).rejects.toThrow("down");
    expect(storage.getItem("notif_chat_enabled")).toBe("true");
    expect(noticeSettings().chat).toBe(true);

    // Off (refused), on, off again: the refusal arrives while the last is still on its way.
    const answers: (() => void)[] = [];
    const held: PushService = {
      get: async () => ({}),
      update: (push) => new Promise((resolve, reject) => answers.push(() => (push.taps === false && answers.length === 1 ? reject(new Error("down")) : resolve(push)))),
    };
    const first = changePush(held, "taps", false);
    const second = changePush(held, "taps", true);
    const third = changePush(held, "taps", false);
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    answers[0]();
    await expect(first).rejects.toThrow("down");
    expect(storage.getItem("notif_taps_enabled")).toBe("false");
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]();
    await second;
    await vi.waitFor(() => expect(answers).toHaveLength(3));
    answers[2]();
    await third;
    expect(storage.getItem("notif_taps_enabled")).toBe("false");
  });
});
