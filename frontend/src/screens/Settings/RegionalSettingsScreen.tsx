import { useState } from "react";
import { useTranslation } from "react-i18next";
import { changeLanguage, SUPPORTED_LOCALES } from "../../app/i18n";
import { ScreenFrame } from "../../components/FullScreen";
import { localeFor } from "../../lib/locales";
import type { Preferences } from "../../lib/preferences";
import { readTimeFormat, writeTimeFormat, type TimeFormat } from "../../lib/timeFormat";
import { usePreferences } from "../../state/PreferencesProvider";

const UNITS = [
  { value: "world", key: "settings.regional.units_world", label: "World (meters + cm)" },
  { value: "uk", key: "settings.regional.units_uk", label: "UK (meters + feet/inches)" },
  { value: "american", key: "settings.regional.units_american", label: "American (miles + feet/inches)" },
] as const;

const TIME_FORMATS = [
  { value: "system", key: "settings.regional.time_system", label: "System" },
  { value: "12h", key: "settings.regional.time_12h", label: "12-hour" },
  { value: "24h", key: "settings.regional.time_24h", label: "24-hour" },
] as const;

/** Language, units and time format. */
export function RegionalSettingsScreen() {
  const { t, i18n } = useTranslation();
  const prefs = usePreferences();
  const [timeFormat, setTimeFormat] = useState<TimeFormat>(readTimeFormat);
  const [error, setError] = useState<string | null>(null);

  const chooseLanguage = (tag: string) => {
    setError(null);
    changeLanguage(tag).catch((e: unknown) =>
      setError(e instanceof Error && e.message ? e.message : t("settings.regional.language_failed", "Failed to change language.")));
  };
  const languageName = (tag: string) => {
    const name = i18n.getResource(tag, "translation", "language_name");
    return typeof name === "string" && name ? name : tag;
  };

  return (
    <ScreenFrame title={t("settings.regional.title", "Regional")}>
      <div className="list">
        <label className="row">
          {t("settings.regional.language", "Language")}
          <select className="field" value={localeFor(i18n.language, SUPPORTED_LOCALES)} onChange={(e) => chooseLanguage(e.target.value)}>
            {SUPPORTED_LOCALES.map((tag) => <option key={tag} value={tag}>{languageName(tag)}</option>)}
          </select>
        </label>
        {error && <p role="alert" className="error">{error}</p>}
        <label className="row">
          {t("settings.regional.units", "Units")}
          <select className="field" value={prefs.unitsPreset}
            onChange={(e) => void prefs.setPreferences({ unitsPreset: e.target.value as Preferences["unitsPreset"] })}>
            {UNITS.map((u) => <option key={u.value} value={u.value}>{t(u.key, u.label)}</option>)}
          </select>
        </label>
        <label className="row">
          {t("settings.regional.time_format", "Time Format")}
          <select className="field" value={timeFormat} onChange={(e) => {
            const format = e.target.value as TimeFormat;
            writeTimeFormat(format);
            setTimeFormat(format);
          }}>
            {TIME_FORMATS.map((f) => <option key={f.value} value={f.value}>{t(f.key, f.label)}</option>)}
          </select>
        </label>
      </div>
    </ScreenFrame>
  );
}
