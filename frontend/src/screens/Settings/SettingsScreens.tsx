import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { ScreenFrame } from "../../components/FullScreen";
import { showToast } from "../../app/toasts";
import { removeDeviceSettings } from "../../state/resetSettings";
import { usePreferences } from "../../state/PreferencesProvider";
import { useSession } from "../../state/SessionProvider";

export const SETTINGS_SECTIONS = [
  { path: "profile-editor", key: "settings.profileEditor", title: "Edit Profile" },
  { path: "account", key: "settings.account", title: "Account" },
  { path: "privacy", key: "settings.privacy", title: "Privacy" },
  { path: "media", key: "settings.media", title: "Media" },
  { path: "translation", key: "settings.translation", title: "Translation" },
  { path: "blocked", key: "settings.blocked", title: "Blocked" },
  { path: "hidden", key: "settings.hidden", title: "Hidden Profiles" },
  { path: "insights", key: "settings.insights", title: "Insights" },
  { path: "sexual-health", key: "settings.sexualHealth", title: "Sexual Health" },
  { path: "customizability", key: "settings.customizability", title: "Customizability" },
  { path: "regional", key: "settings.regional", title: "Regional" },
  { path: "optional-features", key: "settings.optionalFeatures", title: "Optional Features" },
  { path: "behavior", key: "settings.behavior", title: "Behavior" },
  { path: "notifications", key: "settings.notifications", title: "Notifications" },
  { path: "automation", key: "settings.automation", title: "Automation" },
  { path: "data", key: "settings.data", title: "Data" },
  { path: "shared-albums", key: "settings.sharedAlbums", title: "Shared Albums" },
  { path: "report-issue", key: "settings.reportIssue", title: "Report an Issue" },
  { path: "issues", key: "settings.issues", title: "Issues" },
] as const;

export function SettingsIndexScreen() {
  const { t } = useTranslation();
  const prefs = usePreferences();
  const session = useSession();
  return (
    <ScreenFrame title={prefs.developerMode ? t("settings.developerTitle", "Developer Mode") : t("nav.settings", "Settings")}>
      <nav className="list" aria-label={t("nav.settings", "Settings")}>
        {SETTINGS_SECTIONS.map((s) => (
          <Link key={s.path} to={`/settings/${s.path}`}>
            {t(s.key, s.title)}
          </Link>
        ))}
        {prefs.developerMode && <Link to="/settings/developer">{t("settings.developer", "Developer")}</Link>}
        <button className="row" type="button" onClick={() => void session.logout()}>
          {t("settings.logout", "Log Out")}
        </button>
      </nav>
    </ScreenFrame>
  );
}

export function DataSettingsScreen() {
  const { t } = useTranslation();
  const reset = () => {
    removeDeviceSettings();
    showToast(t("settings.data.resetDone", "All settings reset. Reloading…"));
    setTimeout(() => window.location.reload(), 800);
  };
  return (
    <ScreenFrame title={t("settings.data", "Data")}>
      <div className="list">
        <button className="row" type="button" onClick={reset}>
          {t("settings.data.resetAll", "Reset All Settings")}
        </button>
      </div>
    </ScreenFrame>
  );
}

export function SettingsSectionScreen({ titleKey, title }: { titleKey: string; title: string }) {
  const { t } = useTranslation();
  return (
    <ScreenFrame title={t(titleKey, title)}>
      <p className="screen-empty">{t("settings.comingSoon", "Nothing to set here yet.")}</p>
    </ScreenFrame>
  );
}
