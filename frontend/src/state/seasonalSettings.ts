import { SEASONAL_THEMES, type SeasonalSetting, type SeasonalTheme } from "../lib/seasonal";
import { readKey, writeKey } from "../lib/storage";

// The member's choice per seasonal look, kept in local storage.

export const SEASONAL_CHANGED_EVENT = "qv-seasonal-overlay-changed";
const keyOf = (theme: SeasonalTheme) => `qv-seasonal-overlay-${theme}`;

export function readSeasonalSettings(): Record<SeasonalTheme, SeasonalSetting> {
  const read = (theme: SeasonalTheme): SeasonalSetting => {
    const v = readKey(keyOf(theme));
    return v === "on" || v === "off" ? v : "auto";
  };
  return { halloween: read("halloween"), christmas: read("christmas"), valentines: read("valentines") };
}

/** Only one look can be forced on: switching one on turns any other "on" off. */
export function writeSeasonalSetting(theme: SeasonalTheme, setting: SeasonalSetting): void {
  if (setting === "on") {
    for (const other of SEASONAL_THEMES) if (other !== theme && readSeasonalSettings()[other] === "on") writeKey(keyOf(other), "off");
  }
  writeKey(keyOf(theme), setting);
  window.dispatchEvent(new Event(SEASONAL_CHANGED_EVENT));
}
