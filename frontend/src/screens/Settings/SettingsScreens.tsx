import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate } from "react-router";
import { readKey } from "../../lib/storage";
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
  return (
    <ScreenFrame title={prefs.developerMode ? t("settings.developerTitle", "Developer Mode") : t("nav.settings", "Settings")}>
      <nav className="list" aria-label={t("nav.settings", "Settings")}>
        {SETTINGS_SECTIONS.map((s) => (
          <Link key={s.path} to={`/settings/${s.path}`}>
            {t(s.key, s.title)}
          </Link>
        ))}
        {prefs.developerMode && <Link to="/settings/developer">{t("settings.developer", "Developer")}</Link>}
      </nav>
      <AccountSwitcher />
    </ScreenFrame>
  );
}

function cachedProfiles(): Record<string, { displayName?: string; photoHash?: string }> {
  try {
    const value = JSON.parse(readKey("qv-saved-account-profiles") ?? "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

/** The saved accounts of this device: switch, add, remove, log out. */
export function AccountSwitcher() {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const [confirmLogout, setConfirmLogout] = useState(false);
  const { refreshSavedAccounts } = session;
  useEffect(() => void refreshSavedAccounts(), [refreshSavedAccounts]);
  const names = cachedProfiles();
  return (
    <section className="list" aria-label={t("settings.accounts", "Accounts")}>
      {session.savedAccounts.map((account) => {
        const name = names[account.profileId]?.displayName || t("settings.accounts.profile", "Profile {{id}}", { id: account.profileId });
        const current = account.profileId === session.userId;
        return (
          <div className="row" key={account.profileId} data-current={current}>
            <button className="row-main" type="button" disabled={current || session.isLoading}
              onClick={() => void session.switchAccount(account.profileId).catch(() => undefined)}>
              <span className="avatar" aria-hidden="true">{name.charAt(0).toUpperCase()}</span>
              <span>
                <strong>{name}</strong>
                <span className="muted"> {current ? account.email : t("settings.accounts.tap", "Tap to switch")}</span>
              </span>
            </button>
            {!current && (
              <button className="btn ghost" type="button" aria-label={t("settings.accounts.remove", "Remove {{name}}", { name })}
                onClick={() => void session.removeSavedAccount(account.profileId)}>
                {t("settings.accounts.remove_short", "Remove")}
              </button>
            )}
          </div>
        );
      })}
      <button className="row" type="button" onClick={() => navigate("/auth/sign-in?mode=add-profile")}>
        <strong>{t("settings.accounts.add", "Add account")}</strong>
        <span className="muted"> {t("settings.accounts.add_hint", "Sign in with another account")}</span>
      </button>
      {confirmLogout ? (
        <div className="row" role="alertdialog" aria-label={t("settings.logout_confirm", "Log out of this account?")}>
          <span>{t("settings.logout_confirm", "Log out of this account?")}</span>
          <button className="btn" type="button" onClick={() => void session.logout().then(() => navigate("/auth/sign-in", { replace: true }))}>
            {t("settings.logout", "Log Out")}
          </button>
          <button className="btn ghost" type="button" onClick={() => setConfirmLogout(false)}>{t("common.cancel", "Cancel")}</button>
        </div>
      ) : (
        <button className="row" type="button" onClick={() => setConfirmLogout(true)}>
          {t("settings.logout", "Log Out")}
        </button>
      )}
    </section>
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
