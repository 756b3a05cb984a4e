// Seasonal looks: fixed windows, each switchable "on", "off" or "auto".

export const SEASONAL_THEMES = ["halloween", "christmas", "valentines"] as const;
export type SeasonalTheme = (typeof SEASONAL_THEMES)[number];
export type SeasonalSetting = "on" | "off" | "auto";

export const SEASONAL_WINDOWS: Record<SeasonalTheme, { start: number; end: number }> = {
  halloween: { start: Date.UTC(2026, 9, 31, 12), end: Date.UTC(2026, 10, 1, 6) },
  christmas: { start: Date.UTC(2026, 11, 24, 12), end: Date.UTC(2026, 11, 27, 0) },
  valentines: { start: Date.UTC(2027, 1, 13, 12), end: Date.UTC(2027, 1, 15, 6) },
};

type SeasonalTab = "browse" | "right-now" | "interest" | "inbox";

/** Tab names inside a seasonal window, as texts to translate. */
export const SEASONAL_TAB_LABELS: Record<SeasonalTheme, Record<SeasonalTab, { key: string; label: string }>> = {
  halloween: {
    browse: { key: "nav.seasonal.halloween_browse", label: "Pumpkins" },
    "right-now": { key: "nav.seasonal.halloween_right_now", label: "Midnight" },
    interest: { key: "nav.seasonal.halloween_interest", label: "Bloodlust" },
    inbox: { key: "nav.seasonal.halloween_inbox", label: "Crypt" },
  },
  christmas: {
    browse: { key: "nav.seasonal.christmas_browse", label: "Advent" },
    "right-now": { key: "nav.seasonal.christmas_right_now", label: "Candlelit" },
    interest: { key: "nav.seasonal.christmas_interest", label: "Mistletoe" },
    inbox: { key: "nav.seasonal.christmas_inbox", label: "Snow Mail" },
  },
  valentines: {
    browse: { key: "nav.seasonal.valentines_browse", label: "Husbands" },
    "right-now": { key: "nav.seasonal.valentines_right_now", label: "1st Date" },
    interest: { key: "nav.seasonal.valentines_interest", label: "Cupid" },
    inbox: { key: "nav.seasonal.valentines_inbox", label: "Love Mail" },
  },
};

export function activeSeasonalTheme(settings: Record<SeasonalTheme, SeasonalSetting>, now: number): SeasonalTheme | null {
  const forced = SEASONAL_THEMES.find((t) => settings[t] === "on");
  if (forced) return forced;
  return SEASONAL_THEMES.find((t) => settings[t] === "auto" && now >= SEASONAL_WINDOWS[t].start && now < SEASONAL_WINDOWS[t].end) ?? null;
}

/** Milliseconds until the next window boundary after now, or null when none is left. */
export function nextSeasonalBoundary(now: number): number | null {
  const boundaries = SEASONAL_THEMES.flatMap((t) => [SEASONAL_WINDOWS[t].start, SEASONAL_WINDOWS[t].end]).filter((b) => b > now);
  return boundaries.length ? Math.min(...boundaries) - now : null;
}
