import { isGeohash } from "./geohash";

// The preferences record: fields, defaults and validation.

export const GRID_QUICK_FILTERS = [
  "favorites", "onlineOnly", "isVisiting", "rightNow", "hosting", "upcoming", "photoOnly", "faceOnly",
  "verifiedOnly", "hasAlbum", "notRecentlyChatted", "fresh", "hot", "hasNsfwPhotos", "matchesMe", "couples",
] as const;
export const INBOX_QUICK_FILTERS = [
  "unreadOnly", "needsReplyOnly", "favoritesOnly", "onlineNowOnly", "rightNowOnly", "verifiedOnly", "couplesOnly",
] as const;

type GridFilter = (typeof GRID_QUICK_FILTERS)[number];
type InboxFilter = (typeof INBOX_QUICK_FILTERS)[number];

export interface Preferences {
  geohash: string | null;
  locationName: string | null;
  useAutoLocation: boolean;
  colorScheme: "system" | "light" | "dark";
  amoledMode: boolean;
  accentColor: string;
  accentContrast: string;
  mobileGridColumns: "2" | "3" | "4";
  mobileViewsGridColumns: "2" | "3" | "4";
  unitsPreset: "world" | "uk" | "american";
  blurIncomingMedia: boolean;
  blurGridProfilePictures: boolean;
  blurProfilePictures: boolean;
  hideProfilePictures: boolean;
  blurAlbumMedia: boolean;
  blurRightNowMedia: boolean;
  developerMode: boolean;
  showDebugInfo: boolean;
  rightNowTestMode: boolean;
  activeRightNowId: number | null;
  activeRightNowExpiresAt: number | null;
  activeRightNowHidden: boolean;
  rightNowRemaining: number;
  revealEffectEnabled: boolean;
  revealEffectStrength: "subtle" | "pronounced";
  openAlbumAsBottomSheet: boolean;
  splitDrawerCategories: boolean;
  compactComposer: boolean;
  sortDrawerMediaByFrequency: boolean;
  keepScreenOn: boolean;
  chatRowSwipeActions: boolean;
  enterToSend: boolean;
  savedPhraseSendGesture: "off" | "tap" | "longPress";
  swipeToReplyDirection: "right" | "left" | "outward" | "inward";
  startCallsWithCameraOn: boolean;
  defaultCallCamera: "user" | "environment";
  doubleTapTapType: 0 | 1 | 2 | null;
  doubleTapAction: "tap" | "chat";
  showGridTapStatus: boolean;
  showCruisingSpots: boolean;
  showLastOnline: boolean;
  offlineProfilesHours: "default" | "2" | "24" | "168";
  gridQuickFilters: GridFilter[];
  inboxQuickFilters: InboxFilter[];
  rightNowQuickFilters: GridFilter[];
  defaultExpiringPhotos: boolean;
  defaultAlbumExpirationType: "INDEFINITE" | "ONCE" | "TEN_MINUTES" | "ONE_HOUR" | "ONE_DAY";
  notifyAlbumUpdates: boolean;
}

export const LOCATION_FIELDS = ["geohash", "locationName", "useAutoLocation"] as const;
export const RIGHT_NOW_FIELDS = ["activeRightNowId", "activeRightNowExpiresAt", "activeRightNowHidden"] as const;

export const ACCENT_PALETTE = [
  { key: "settings.look.colors.amber", label: "Amber", color: "#ffcc01", contrast: "#1a1a1a" },
  { key: "settings.look.colors.red", label: "Red", color: "#ff4757", contrast: "#ffffff" },
  { key: "settings.look.colors.purple", label: "Purple", color: "#7c3aed", contrast: "#ffffff" },
  { key: "settings.look.colors.blue", label: "Blue", color: "#3b82f6", contrast: "#ffffff" },
  { key: "settings.look.colors.green", label: "Green", color: "#22c55e", contrast: "#1a1a1a" },
  { key: "settings.look.colors.pink", label: "Pink", color: "#ec4899", contrast: "#ffffff" },
  { key: "settings.look.colors.orange", label: "Orange", color: "#f97316", contrast: "#1a1a1a" },
  { key: "settings.look.colors.teal", label: "Teal", color: "#14b8a6", contrast: "#1a1a1a" },
] as const;

/** Defaults; three of them depend on whether the device has a fine pointer. */
export function defaultPreferences(finePointer: boolean): Preferences {
  return {
    geohash: null,
    locationName: null,
    useAutoLocation: false,
    colorScheme: "dark",
    amoledMode: true,
    accentColor: "#7c3aed",
    accentContrast: "#ffffff",
    mobileGridColumns: "3",
    mobileViewsGridColumns: "2",
    unitsPreset: "world",
    blurIncomingMedia: false,
    blurGridProfilePictures: false,
    blurProfilePictures: false,
    hideProfilePictures: false,
    blurAlbumMedia: false,
    blurRightNowMedia: false,
    developerMode: false,
    showDebugInfo: false,
    rightNowTestMode: false,
    activeRightNowId: null,
    activeRightNowExpiresAt: null,
    activeRightNowHidden: false,
    rightNowRemaining: 0,
    revealEffectEnabled: true,
    revealEffectStrength: finePointer ? "pronounced" : "subtle",
    openAlbumAsBottomSheet: false,
    splitDrawerCategories: true,
    compactComposer: finePointer,
    sortDrawerMediaByFrequency: false,
    keepScreenOn: false,
    chatRowSwipeActions: true,
    enterToSend: finePointer,
    savedPhraseSendGesture: "off",
    swipeToReplyDirection: "right",
    startCallsWithCameraOn: true,
    defaultCallCamera: "user",
    doubleTapTapType: 1,
    doubleTapAction: "tap",
    showGridTapStatus: true,
    showCruisingSpots: true,
    showLastOnline: true,
    offlineProfilesHours: "default",
    gridQuickFilters: ["favorites", "onlineOnly", "faceOnly", "rightNow"],
    inboxQuickFilters: ["unreadOnly", "favoritesOnly", "onlineNowOnly", "rightNowOnly"],
    rightNowQuickFilters: ["hosting", "favorites", "upcoming"],
    defaultExpiringPhotos: false,
    defaultAlbumExpirationType: "INDEFINITE",
    notifyAlbumUpdates: false,
  };
}

type Check = (value: unknown) => boolean;
const bool: Check = (v) => typeof v === "boolean";
const oneOf = (...values: unknown[]): Check => (v) => values.includes(v);
const colour: Check = (v) => typeof v === "string" && /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(v);
const textOrNull: Check = (v) => v === null || typeof v === "string";
const numberOrNull: Check = (v) => v === null || (typeof v === "number" && Number.isFinite(v));

const CHECKS: Record<keyof Preferences, Check> = {
  geohash: (v) => v === null || isGeohash(v),
  locationName: textOrNull,
  useAutoLocation: bool,
  colorScheme: oneOf("system", "light", "dark"),
  amoledMode: bool,
  accentColor: colour,
  accentContrast: colour,
  mobileGridColumns: oneOf("2", "3", "4"),
  mobileViewsGridColumns: oneOf("2", "3", "4"),
  unitsPreset: oneOf("world", "uk", "american"),
  blurIncomingMedia: bool,
  blurGridProfilePictures: bool,
  blurProfilePictures: bool,
  hideProfilePictures: bool,
  blurAlbumMedia: bool,
  blurRightNowMedia: bool,
  developerMode: bool,
  showDebugInfo: bool,
  rightNowTestMode: bool,
  activeRightNowId: numberOrNull,
  activeRightNowExpiresAt: numberOrNull,
  activeRightNowHidden: bool,
  rightNowRemaining: (v) => typeof v === "number" && Number.isFinite(v),
  revealEffectEnabled: bool,
  revealEffectStrength: oneOf("subtle", "pronounced"),
  openAlbumAsBottomSheet: bool,
  splitDrawerCategories: bool,
  compactComposer: bool,
  sortDrawerMediaByFrequency: bool,
  keepScreenOn: bool,
  chatRowSwipeActions: bool,
  enterToSend: bool,
  savedPhraseSendGesture: oneOf("off", "tap", "longPress"),
  swipeToReplyDirection: oneOf("right", "left", "outward", "inward"),
  startCallsWithCameraOn: bool,
  defaultCallCamera: oneOf("user", "environment"),
  doubleTapTapType: oneOf(0, 1, 2, null),
  doubleTapAction: oneOf("tap", "chat"),
  showGridTapStatus: bool,
  showCruisingSpots: bool,
  showLastOnline: bool,
  offlineProfilesHours: oneOf("default", "2", "24", "168"),
  gridQuickFilters: Array.isArray,
  inboxQuickFilters: Array.isArray,
  rightNowQuickFilters: Array.isArray,
  defaultExpiringPhotos: bool,
  defaultAlbumExpirationType: oneOf("INDEFINITE", "ONCE", "TEN_MINUTES", "ONE_HOUR", "ONE_DAY"),
  notifyAlbumUpdates: bool,
};

function knownOnly<T extends string>(list: unknown[], known: readonly T[], renames: Record<string, T> = {}): T[] {
  const out: T[] = [];
  for (const entry of list) {
    const name = typeof entry === "string" ? (renames[entry] ?? entry) : entry;
    if (known.includes(name as T) && !out.includes(name as T)) out.push(name as T);
  }
  return out;
}

export type Validation = { ok: true; value: Preferences } | { ok: false; error: string };

/** Checks a whole record; lists keep their known entries, unknown offline hours read "default". */
export function validatePreferences(record: Record<string, unknown>): Validation {
  const value = { ...record };
  if (!CHECKS.offlineProfilesHours(value.offlineProfilesHours)) value.offlineProfilesHours = "default";
  for (const key of Object.keys(CHECKS) as (keyof Preferences)[]) {
    if (!(key in value)) return { ok: false, error: `missing field ${key}` };
    if (!CHECKS[key](value[key])) return { ok: false, error: `invalid ${key}: ${JSON.stringify(value[key])}` };
  }
  value.gridQuickFilters = knownOnly(value.gridQuickFilters as unknown[], GRID_QUICK_FILTERS);
  value.inboxQuickFilters = knownOnly(value.inboxQuickFilters as unknown[], INBOX_QUICK_FILTERS);
  value.rightNowQuickFilters = knownOnly(value.rightNowQuickFilters as unknown[], GRID_QUICK_FILTERS, {
    hostingOnly: "hosting",
    favoritesOnly: "favorites",
  });
  for (const key of Object.keys(value)) if (!(key in CHECKS)) delete value[key];
  return { ok: true, value: value as unknown as Preferences };
}

/** The record stored under "app_preferences" read back, or the defaults. */
export function readStoredPreferences(text: string | null, finePointer: boolean): Preferences {
  const defaults = defaultPreferences(finePointer);
  if (text === null) return defaults;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return defaults;
  }
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return defaults;
  const record = { ...(stored as Record<string, unknown>) };
  if (!("revealEffectStrength" in record)) record.revealEffectStrength = finePointer ? "pronounced" : "subtle";
  if (!("compactComposer" in record)) record.compactComposer = finePointer;
  if (!("enterToSend" in record)) record.enterToSend = finePointer || record.mobileEnterToSend === true;
  delete record.mobileEnterToSend;
  // An unreadable list costs only that list, not the member's other choices.
  for (const key of ["gridQuickFilters", "inboxQuickFilters", "rightNowQuickFilters"] as const) {
    if (key in record && !Array.isArray(record[key])) record[key] = defaults[key];
  }
  const result = validatePreferences({ ...defaults, ...record });
  return result.ok ? result.value : defaults;
}

/** What is written to "app_preferences": everything but the location and Right Now groups. */
export function storedForm(preferences: Preferences): Record<string, unknown> {
  const out: Record<string, unknown> = { ...preferences };
  for (const key of [...LOCATION_FIELDS, ...RIGHT_NOW_FIELDS]) delete out[key];
  return out;
}

export const RESET_ALL_KEYS = [
  "app_preferences", "browseFilters", "chatInboxFilters", "kestrel:right-now-filters", "qv-show-right-now",
  "qv-show-interest", "qv-nav-show-labels", "qv-nav-floating", "qv-haptics-enabled", "qv-time-format",
  "qv-show-sexual-health", "qv-interest-default-tab", "qv-interest-last-tab", "qv-interest-views-layout",
  "profile_skip_block_confirm", "chat_skip_delete_conversation_confirm", "notif_chat_enabled",
  "notif_taps_enabled", "notif_foreground_enabled",
] as const;
