import { useTranslation } from "react-i18next";
import { useSettingsQuery } from "../../api/queries";
import { ScreenFrame } from "../../components/FullScreen";
import type { Preferences } from "../../lib/preferences";
import { usePreferences } from "../../state/PreferencesProvider";
import { SwitchRow } from "./components/SettingRows";
import { useSettingsChange } from "./useSettingsChange";

// Explicit content (a service setting: picture addresses depend on it) and
// the device's own blurring of pictures.

const BLURS = [
  { field: "blurIncomingMedia", key: "settings_media.blur_incoming", label: "Blur media in chats" },
  { field: "blurGridProfilePictures", key: "settings_media.blur_grid", label: "Blur pictures in the grid" },
  { field: "blurProfilePictures", key: "settings_media.blur_profiles", label: "Blur all profile pictures" },
  { field: "hideProfilePictures", key: "settings_media.hide_profiles", label: "Hide profile pictures" },
  { field: "blurAlbumMedia", key: "settings_media.blur_albums", label: "Blur album media" },
  { field: "blurRightNowMedia", key: "settings_media.blur_right_now", label: "Blur Now media" },
] as const satisfies readonly { field: keyof Preferences; key: string; label: string }[];

export function MediaSettingsScreen() {
  const { t } = useTranslation();
  const settings = useSettingsQuery();
  const change = useSettingsChange();
  const prefs = usePreferences();
  return (
    <ScreenFrame title={t("settings.media", "Media")}>
      <section className="list" aria-label={t("settings_media.explicit_title", "Explicit content")}>
        <SwitchRow label={t("settings_media.show_explicit", "Show explicit media")}
          hint={t("settings_media.show_explicit_hint", "When off, explicit pictures stay blurred until you tap them.")}
          disabled={settings.data === undefined} checked={settings.data?.privacy?.showExplicitMedia === true}
          onChange={(v) => void change({ privacy: { showExplicitMedia: v } })} />
      </section>
      <section className="list" aria-label={t("settings_media.blur_title", "Blurring on this device")}>
        {BLURS.map((b) => (
          <SwitchRow key={b.field} label={t(b.key, b.label)} checked={prefs[b.field]} onChange={(v) => void prefs.setPreferences({ [b.field]: v })} />
        ))}
      </section>
    </ScreenFrame>
  );
}
