import { describe, expect, it, vi } from "vitest";
import type { InterestEntry } from "../../api/profileApi";
import { tapNoticeText } from "../../lib/notices";
import { renderScreen } from "../../testing/renderScreen";
import { EntryList } from "./InterestScreen";

// Each kind of tap as the interest list and the tap notice show it.

vi.mock("../../state/pictures", () => ({ pictureUrl: () => null, mediaOrigin: () => "" }));

const entry = (tapType: number | null): InterestEntry => ({
  id: "7", profile: { id: "7", displayName: "Alex", primaryMediaHash: null, onlineUntil: null, distanceMeters: null, favorite: false },
  at: Date.now() - 60_000, tapType, mutual: false, viewCount: null,
});
const english = (_key: string, text: string) => text;

describe("tap kinds", () => {
  it.each([
    [0, "friendly", "Friendly tap", "👋"],
    [1, "hot", "Hot tap", "🔥"],
    [2, "looking", "Looking tap", "😈"],
    [7, "hot", "Hot tap", "🔥"],
  ])("type %s shows as %s", (type, name, label, emoji) => {
    const markup = renderScreen(<EntryList entries={[entry(type)]} kind="taps" />);
    expect(markup).toContain(`data-tap-type="${name}" aria-label="${label}"> ${emoji}</span>`);
    expect(tapNoticeText({ senderName: "Alex", mutual: false, tapType: type }, english).icon).toBe(emoji);
  });
});
