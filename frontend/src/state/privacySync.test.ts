import { describe, expect, it } from "vitest";
import { ApiFunctionError } from "../lib/errors";
import { DEFAULT_PRIVACY, PrivacySync, readPrivacy, type PrivacyRecord, type ServicePrivacy } from "./privacySync";

function sync(stored: unknown, remote: ServicePrivacy, failChat: Record<string, number> = {}) {
  let saved: PrivacyRecord | null = null;
  const sent: unknown[] = [];
  const chats: [string, boolean | null][] = [];
  const store = new PrivacySync({ read: async () => stored, write: async (r) => void (saved = r) });
  const service = {
    fetch: async () => remote,
    send: async (patch: unknown) => void sent.push(patch),
    sendChat: async (id: string, hide: boolean | null) => {
      chats.push([id, hide]);
      if (failChat[id]) throw new ApiFunctionError("refused", failChat[id]);
    },
  };
  return { store, service, sent, chats, saved: () => saved };
}

const SERVICE_OPEN: ServicePrivacy = { hideReadReceipts: false, hideMyViews: false, readReceiptToggle: true };

describe("first sync of a profile", () => {
  it("the service hiding receipts and the device not: hides them, synced, nothing sent", async () => {
    const s = sync(null, { ...SERVICE_OPEN, hideReadReceipts: true });
    await s.store.load();
    await s.store.attach(s.service, () => true);
    expect(s.store.record.get()).toMatchObject({ hideReadReceiptsGlobal: true, readReceiptsSync: "synced" });
    expect(s.sent).toEqual([]);
  });

  it("the device hiding receipts and the service not: hides them, sends, then synced", async () => {
    const s = sync({ hideReadReceiptsGlobal: true }, SERVICE_OPEN);
    await s.store.load();
    await s.store.attach(s.service, () => true);
    expect(s.sent).toEqual([{ privacy: { hideReadReceipts: true, hideMyViews: false }, chat: { readReceiptToggle: true } }]);
    expect(s.saved()).toMatchObject({ hideReadReceiptsGlobal: true, readReceiptsSync: "synced" });
  });
});

it("a chat setting refused with 404 is dropped from the unsent ones; one failing with 429 stays", async () => {
  const stored = { ...DEFAULT_PRIVACY, readReceiptsSync: "synced", readReceiptsExceptions: { a: true, b: false }, unsentChats: { a: true, b: true } };
  const s = sync(stored, SERVICE_OPEN, { a: 404, b: 429 });
  await s.store.load();
  await s.store.attach(s.service, () => true);
  expect(s.chats).toEqual([["a", true], ["b", false]]);
  expect(s.store.record.get().unsentChats).toEqual({ b: true });
});

it("a change made while detached stays dirty and is sent on the next attach", async () => {
  const s = sync(null, SERVICE_OPEN);
  await s.store.load();
  await s.store.change({ recordProfileViews: false });
  expect(s.sent).toEqual([]);
  expect(s.saved()).toMatchObject({ recordProfileViews: false, readReceiptsSync: "dirty" });
  await s.store.attach(s.service, () => true);
  expect(s.sent).toEqual([{ privacy: { hideReadReceipts: false, hideMyViews: true }, chat: { readReceiptToggle: true } }]);
  expect(s.store.record.get().readReceiptsSync).toBe("synced");
});

it("reads a stored record over the defaults", () => {
  expect(readPrivacy({ incognitoMode: true, recordProfileViews: "no", readReceiptsExceptions: { x: true, y: 1 } }))
    .toEqual({ ...DEFAULT_PRIVACY, incognitoMode: true, readReceiptsExceptions: { x: true } });
});

it("idle waits for a first comparison under way, and for its send", async () => {
  const s = sync({ hideReadReceiptsGlobal: true }, SERVICE_OPEN);
  let answer!: (remote: ServicePrivacy) => void;
  s.service.fetch = () => new Promise((resolve) => (answer = resolve));
  await s.store.load();
  const attached = s.store.attach(s.service, () => true);
  let idle = false;
  const waited = s.store.idle().then(() => void (idle = true));
  await Promise.resolve();
  expect(idle).toBe(false);
  answer({ ...SERVICE_OPEN, hideReadReceipts: true });
  await waited;
  expect(s.store.record.get()).toMatchObject({ readReceiptsSync: "synced" });
  expect(s.store.quiet("101:202")).toBe(true);
  await attached;
});
