import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { ScreenFrame } from "../../components/FullScreen";
import { ACCENT_PALETTE, type Preferences } from "../../lib/preferences";
import { usePreferences } from "../../state/PreferencesProvider";

const SCHEMES = [
  { value: "system", key: "settings.look.system", label: "System" },
  { value: "light", key: "settings.look.light", label: "Light" },
  { value: "dark", key: "settings.look.dark", label: "Dark" },
] as const;

const COLUMNS = ["2", "3", "4"] as const;

/** The look of the page: theme, accent colour, grid columns, reveal effect. */
export function LookSettingsScreen() {
  const { t } = useTranslation();
  const prefs = usePreferences();
  const [error, setError] = useState<string | null>(null);
  const [accent, setAccent] = useState({ color: prefs.accentColor, contrast: prefs.accentContrast });

  // Every change goes through the provider's validation; a refused value keeps
  // the stored record as it was and says why.
  const set = (update: Partial<Preferences>) => {
    setError(null);
    return prefs.setPreferences(update).catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  };
  const saveAccent = (event: FormEvent) => {
    event.preventDefault();
    void set({ accentColor: accent.color.trim(), accentContrast: accent.contrast.trim() });
  };

  return (
    <ScreenFrame title={t("settings.customizability", "Customizability")}>
      <div className="list">
        <fieldset>
          <legend>{t("settings.look.theme", "Theme")}</legend>
          {SCHEMES.map((s) => (
            <label key={s.value} className="row">
              <input type="radio" name="colorScheme" value={s.value} checked={prefs.colorScheme === s.value}
                onChange={() => void set({ colorScheme: s.value })} />
              {t(s.key, s.label)}
            </label>
          ))}
          <label className="row">
            <input type="checkbox" checked={prefs.amoledMode} onChange={(e) => void set({ amoledMode: e.target.checked })} />
            {t("settings.look.amoled", "Pure black in the dark theme")}
          </label>
        </fieldset>

        <fieldset>
          <legend>{t("settings.look.accent", "Accent Color")}</legend>
          <div className="swatches">
            {ACCENT_PALETTE.map((c) => (
              <button key={c.color} type="button" className="swatch" aria-label={t(c.key, c.label)} aria-pressed={prefs.accentColor === c.color}
                style={{ background: c.color }}
                onClick={() => {
                  setAccent({ color: c.color, contrast: c.contrast });
                  void set({ accentColor: c.color, accentContrast: c.contrast });
                }} />
            ))}
          </div>
          <form className="row" onSubmit={saveAccent}>
            <label>
              {t("settings.look.accent_color", "Accent")}
              <input value={accent.color} onChange={(e) => setAccent({ ...accent, color: e.target.value })} spellCheck={false} />
            </label>
            <label>
              {t("settings.look.accent_contrast", "Text on accent")}
              <input value={accent.contrast} onChange={(e) => setAccent({ ...accent, contrast: e.target.value })} spellCheck={false} />
            </label>
            <button className="btn" type="submit">{t("common.save", "Save")}</button>
          </form>
        </fieldset>

        <fieldset>
          <legend>{t("settings.look.grid", "Grid")}</legend>
          <label className="row">
            {t("settings.look.grid_columns", "Browse columns")}
            <select value={prefs.mobileGridColumns} onChange={(e) => void set({ mobileGridColumns: e.target.value as Preferences["mobileGridColumns"] })}>
              {COLUMNS.map((c) => <option key={c} value={c}>{c}</option>)}
            </select>
          </label>
          <label className="row">
            {t("settings.look.views_columns", "Profile views columns")}
            <select value={prefs.mobileViewsGridColumns}
              onChange={(e) => void set({ mobileViewsGridColumns: e.target.value as Preferences["mobileViewsGridColumns"] })}>
              {COLUMNS.map((c) => <option key={c} value={c}>{c}</option>)}
            </select>
          </label>
        </fieldset>

        <fieldset>
          <legend>{t("settings.look.reveal", "Reveal Effect")}</legend>
          <label className="row">
            <input type="checkbox" checked={prefs.revealEffectEnabled} onChange={(e) => void set({ revealEffectEnabled: e.target.checked })} />
            {t("settings.look.reveal_enabled", "Screens slide in")}
          </label>
          <label className="row">
            {t("settings.look.reveal_strength", "Strength")}
            <select value={prefs.revealEffectStrength} disabled={!prefs.revealEffectEnabled}
              onChange={(e) => void set({ revealEffectStrength: e.target.value as Preferences["revealEffectStrength"] })}>
              <option value="subtle">{t("settings.look.subtle", "Subtle")}</option>
              <option value="pronounced">{t("settings.look.pronounced", "Pronounced")}</option>
            </select>
          </label>
        </fieldset>

        {error && <p role="alert" className="error">{t("settings.look.invalid", "That value cannot be used: {{error}}", { error })}</p>}
      </div>
    </ScreenFrame>
  );
}
