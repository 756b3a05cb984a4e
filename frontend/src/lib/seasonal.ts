// Seasonal looks: fixed windows, each switchable "on", "off" or "auto".

export const SEASONAL_THEMES = ["halloween", "christmas", "valentines"] as const;
export type SeasonalTheme = (typeof SEASONAL_THEMES)[number];
export type SeasonalSetting = "on" | "off" | "auto";

export const SEASONAL_WINDOWS: Record<SeasonalTheme, { start: number; end: number }> = {
  halloween: { start: Date.UTC(2026, 9, 31, 12), end: Date.UTC(2026, 10, 1, 6) },
  christmas: { start: Date.UTC(2026, 11, 24, 12), end: Date.UTC(2026, 11, 27, 0) },
  valentines: { start: Date.UTC(2027, 1, 13, 12), end: Date.UTC(2027, 1, 15, 6) },
};

export const SEASONAL_TAB_LABELS: Record<SeasonalTheme, { browse: string; "right-now": string; interest: string; inbox: string }> = {
  halloween: { browse: "Pumpkins", "right-now": "Midnight", interest: "Bloodlust", inbox: "Crypt" },
  christmas: { browse: "Advent", "right-now": "Candlelit", interest: "Mistletoe", inbox: "Snow Mail" },
  valentines: { browse: "Husbands", "right-now": "1st Date", interest: "Cupid", inbox: "Love Mail" },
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
