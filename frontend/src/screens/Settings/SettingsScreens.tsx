import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate } from "react-router";
import { readSwitch } from "../../lib/storage";
import { ScreenFrame } from "../../components/FullScreen";
import { showToast } from "../../app/toasts";
import { removeDeviceSettings } from "../../state/resetSettings";
import { pushService, resetPushSettings } from "../../state/pushSettings";
import { serviceApi } from "../../native/useNativeBridge";
import { resetSettings } from "../../data/settingsTable";
import { logger } from "../../state/logger";
import { usePreferences } from "../../state/PreferencesProvider";
import { useSession } from "../../state/SessionProvider";
import { useSavedAccountProfiles } from "../../state/savedAccountProfiles";
import { useAssignmentOn } from "../../state/assignments";
import { DataBackupSection } from "./DataBackupSection";
import { UpdateSettingsSection } from "./UpdateSettingsSection";
import { automationSync } from "../../state/automationSync";
import { privacySync } from "../../state/privacySync";
import { SEXUAL_HEALTH_CHANGED_EVENT, SEXUAL_HEALTH_SWITCH } from "./BehaviorSettingsScreens";

export const SETTINGS_SECTIONS = [
  { path: "profile-editor", key: "settings.profile_editor", title: "Edit Profile" },
  { path: "profile-media", key: "settings.profile_media", title: "Profile Photos and Videos" },
  { path: "travel-plans", key: "settings.travel_plans", title: "Travel Plans" },
  { path: "account", key: "settings.account", title: "Account" },
  { path: "privacy", key: "settings.privacy", title: "Privacy" },
  { path: "media", key: "settings.media", title: "Media" },
  { path: "translation", key: "settings.translation", title: "Translation" },
  { path: "blocked", key: "settings.blocked", title: "Blocked" },
  { path: "hidden", key: "settings.hidden", title: "Hidden Profiles" },
  { path: "insights", key: "settings.insights", title: "Insights" },
  { path: "sexual-health", key: "settings.sexual_health", title: "Sexual Health" },
  { path: "customizability", key: "settings.customizability", title: "Customizability" },
  { path: "regional", key: "settings.regional.title", title: "Regional" },
  { path: "optional-features", key: "settings.optional_features", title: "Optional Features" },
  { path: "behavior", key: "settings.behavior", title: "Behavior" },
  { path: "notifications", key: "settings.notifications", title: "Notifications" },
  { path: "automation", key: "settings.automation", title: "Automation" },
  { path: "data", key: "settings.data.title", title: "Data" },
  { path: "shared-albums", key: "settings.shared_albums", title: "Shared Albums" },
  { path: "report-issue", key: "settings.report_issue", title: "Report an Issue" },
  { path: "issues", key: "settings.issues", title: "Issues" },
] as const;

/** The settings sections offered: sexual health where the member shows it, insights where "profile-insights" is on. */
export function settingsSections(shown: { sexualHealth: boolean; insights: boolean }) {
  return SETTINGS_SECTIONS.filter((s) => (shown.sexualHealth || s.path !== "sexual-health") && (shown.insights || s.path !== "insights"));
}

export function SettingsIndexScreen() {
  const { t } = useTranslation();
  const prefs = usePreferences();
  const [showHealth, setShowHealth] = useState(() => readSwitch(SEXUAL_HEALTH_SWITCH));
  const insightsOn = useAssignmentOn("profile-insights");
  useEffect(() => {
    const update = () => setShowHealth(readSwitch(SEXUAL_HEALTH_SWITCH));
    window.addEventListener(SEXUAL_HEALTH_CHANGED_EVENT, update);
    return () => window.removeEventListener(SEXUAL_HEALTH_CHANGED_EVENT, update);
  }, []);
  return (
    <ScreenFrame title={prefs.developerMode ? t("settings.developer_title", "Developer Mode") : t("nav.settings", "Settings")}>
      <nav className="list" aria-label={t("nav.settings", "Settings")}>
        {settingsSections({ sexualHealth: showHealth, insights: insightsOn }).map((s) => (
          <Link key={s.path} to={`/settings/${s.path}`}>
            {t(s.key, s.title)}
          </Link>
        ))}
        {prefs.developerMode && <Link to="/settings/developer">{t("settings.developer", "Developer")}</Link>}
      </nav>
      <UpdateSettingsSection />
      <AccountSwitcher />
    </ScreenFrame>
  );
}

/** The saved accounts of this device: switch, add, remove (where "profile-switcher" is on), log out. */
export function AccountSwitcher() {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const [confirmLogout, setConfirmLogout] = useState(false);
  const switcherOn = useAssignmentOn("profile-switcher");
  const { refreshSavedAccounts } = session;
  useEffect(() => void refreshSavedAccounts(), [refreshSavedAccounts]);
  const names = useSavedAccountProfiles();
  return (
    <section className="list" aria-label={t("settings.accounts.title", "Accounts")}>
      {switcherOn && session.savedAccounts.map((account) => {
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
      {switcherOn && (
        <button className="row" type="button" onClick={() => navigate("/auth/sign-in?mode=add-profile")}>
          <strong>{t("settings.accounts.add", "Add account")}</strong>
          <span className="muted"> {t("settings.accounts.add_hint", "Sign in with another account")}</span>
        </button>
      )}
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
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const reset = async () => {
    setBusy(true);
    removeDeviceSettings();
    // The member's own records too; the device's settings are gone either way.
    await resetSettings().catch((error) => logger.warn("[settings] could not reset the member's settings records", error));
    // The synced records go back to their defaults at the service as well.
    await automationSync().reset().catch((error) => logger.warn("[settings] could not reset the automation rules", error));
    await privacySync().reset().catch((error) => logger.warn("[settings] could not reset the privacy record", error));
    await resetPushSettings(pushService(serviceApi())).catch((error) => logger.warn("[settings] could not reset the notification settings", error));
    showToast(t("settings.data.reset_done", "All settings reset. Reloading…"));
    setTimeout(() => window.location.reload(), 800);
  };
  return (
    <ScreenFrame title={t("settings.data.title", "Data")}>
      <DataBackupSection />
      <div className="list">
        {confirming ? (
          <div className="row" role="alertdialog" aria-label={t("settings.data.reset_confirm", "Reset all settings on this device?")}>
            <span>{t("settings.data.reset_confirm", "Reset all settings on this device?")}</span>
            <button className="btn" type="button" disabled={busy} onClick={() => void reset()}>
              {t("settings.data.reset", "Reset")}
            </button>
            <button className="btn ghost" type="button" disabled={busy} onClick={() => setConfirming(false)}>{t("common.cancel", "Cancel")}</button>
          </div>
        ) : (
          <button className="row" type="button" onClick={() => setConfirming(true)}>
            {t("settings.data.reset_all", "Reset All Settings")}
          </button>
        )}
      </div>
    </ScreenFrame>
  );
}

export function SettingsSectionScreen({ section }: { section: (typeof SETTINGS_SECTIONS)[number] }) {
  const { t } = useTranslation();
  return (
    <ScreenFrame title={t(section.key, section.title)}>
      <p className="screen-empty">{t("settings.coming_soon", "Nothing to set here yet.")}</p>
    </ScreenFrame>
  );
}
