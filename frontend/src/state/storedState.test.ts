import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../testing/memoryStorage";
import { ConnectivityTracker, LAST_CONTACT_KEY } from "./connectivity";
import { ExplicitMediaRegistry, NSFW_MEDIA_KEY } from "./explicitMedia";
import { removeDeviceSettings } from "./resetSettings";

let storage: MemoryStorage;

beforeEach(() => {
  vi.useFakeTimers();
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("stored page state", () => {
  it("writes new explicit hashes once per burst, a second later, keeping the newest 5,000", () => {
    storage.setItem(NSFW_MEDIA_KEY, JSON.stringify(Array.from({ length: 4_999 }, (_, i) => `old${i}`)));
    const registry = new ExplicitMediaRegistry();
    registry.scan({ nsfwMediaHashes: ["NEW1"] });
    registry.scan([{ explicit: true, hash: "new2", video: { posterHash: "Poster" } }, { primaryExplicit: true, primaryMediaHash: "p" }]);
    vi.advanceTimersByTime(999);
    expect(JSON.parse(storage.getItem(NSFW_MEDIA_KEY)!)).toHaveLength(4_999);
    vi.advanceTimersByTime(1);
    const stored: string[] = JSON.parse(storage.getItem(NSFW_MEDIA_KEY)!);
    expect(stored).toHaveLength(5_000);
    expect(stored.slice(-4)).toEqual(["new1", "new2", "poster", "p"]);
    expect(stored[0]).toBe("old3");
    expect(new ExplicitMediaRegistry().has("NEW2")).toBe(true);
  });

  it("walks answers only twelve levels deep", () => {
    const registry = new ExplicitMediaRegistry();
    let deep: unknown = { explicit: true, hash: "deep" };
    for (let i = 0; i < 12; i++) deep = { inner: deep };
    registry.scan(deep);
    let shallow: unknown = { explicit: true, hash: "shallow" };
    for (let i = 0; i < 11; i++) shallow = { inner: shallow };
    registry.scan(shallow);
    expect([registry.has("deep"), registry.has("shallow")]).toEqual([false, true]);
  });

  it("stores the last server contact at most every 30 s and survives a full store", () => {
    const tracker = new ConnectivityTracker(async () => {});
    tracker.recordContact();
    const first = storage.getItem(LAST_CONTACT_KEY);
    vi.advanceTimersByTime(29_000);
    tracker.recordContact();
    expect(storage.getItem(LAST_CONTACT_KEY)).toBe(first);
    vi.advanceTimersByTime(1_000);
    storage.failWrites = true;
    expect(() => tracker.recordContact()).not.toThrow();
    storage.failWrites = false;
    vi.advanceTimersByTime(30_000);
    tracker.recordContact();
    expect(Number(storage.getItem(LAST_CONTACT_KEY))).toBeGreaterThan(Number(first));
    expect(new ConnectivityTracker(async () => {}).lastServerContactAt()).toBe(tracker.lastServerContactAt());
  });

  it("resets the device settings but keeps onboarding, session and explicit-media records", () => {
    const kept = { "qv-onboarding-complete": "true", "qv-user-id": "7", "qv-nsfw-media": "[]", "qv-nsfw-show": "1", i18nextLng: "en-US" };
    const removed = { app_preferences: "{}", "qv-nav-floating": "true", "qv-time-format": "24h", notif_taps_enabled: "false" };
    for (const [k, v] of Object.entries({ ...kept, ...removed })) storage.setItem(k, v);
    removeDeviceSettings();
    expect(Object.fromEntries(Array.from({ length: storage.length }, (_, i) => [storage.key(i)!, storage.getItem(storage.key(i)!)]))).toEqual(kept);
  });
});
