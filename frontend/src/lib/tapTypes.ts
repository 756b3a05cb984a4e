// The kinds of tap a member can send: 0 friendly, 1 hot, 2 looking. A kind
// the page does not know shows as a hot one.

export const TAP_TYPES = [
  { type: 0, name: "friendly", emoji: "👋", key: "profile.tap_friendly", label: "Friendly tap" },
  { type: 1, name: "hot", emoji: "🔥", key: "profile.tap_hot", label: "Hot tap" },
  { type: 2, name: "looking", emoji: "😈", key: "profile.tap_looking", label: "Looking tap" },
] as const;

export type TapType = (typeof TAP_TYPES)[number];

const HOT = TAP_TYPES[1];

export function tapTypeOf(type: number | null | undefined): TapType {
  return TAP_TYPES.find((kind) => kind.type === type) ?? HOT;
}

export const tapEmoji = (type: number | null | undefined) => tapTypeOf(type).emoji;
