import { useQuery } from "@tanstack/react-query";
import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { isShellPresent } from "../../bridge";
import { showToast } from "../../app/toasts";
import { ScreenFrame } from "../../components/FullScreen";
import { nativeBridge, serviceApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { notificationPermission, requestNotificationPermission, type Invoke } from "../../state/notices";
import { changePush, pushService, pushSwitches, syncPushSettings, type PushKind } from "../../state/pushSettings";
import { SwitchRow } from "./components/SettingRows";

// Which notices the member gets, and whether the desktop lets the program
// show any. The switches count at once on this device and are saved at the
// service one by one.

const invoke: Invoke = (cmd, args) => nativeBridge().callMethod(cmd, args);

function useDesktopPermission() {
  const [granted, setGranted] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    void notificationPermission(invoke).then((g) => live && setGranted(g));
    return () => void (live = false);
  }, []);
  return { granted, request: async () => setGranted(await requestNotificationPermission(invoke)) };
}

function DesktopPermissionRow() {
  const { t } = useTranslation();
  const { granted, request } = useDesktopPermission();
  if (granted === null) return null;
  return (
    <div className="row setting-row" data-testid="notification-permission" data-granted={granted}>
      <span>
        <strong>{t("settings_notifications.desktop", "Desktop notifications")}</strong>
        <span className="muted setting-hint" role="status">
          {granted
            ? t("settings_notifications.desktop_allowed", "Allowed. New messages show on the desktop while the window is in the background.")
            : t("settings_notifications.desktop_not_allowed", "Not allowed. New messages don't show on the desktop until you allow notifications.")}
        </span>
      </span>
      {!granted && (
        <button className="btn" type="button" onClick={() => void request()}>
          {t("settings_notifications.allow", "Allow Notifications")}
        </button>
      )}
    </div>
  );
}

export function NotificationSettingsScreen() {
  const { t } = useTranslation();
  const switches = useSyncExternalStore(pushSwitches().subscribe, pushSwitches().get);
  // Loading stores the service's switches (or sends this device's first choices); the rows show the stored ones throughout.
  const load = useQuery({
    queryKey: ["push-settings"],
    queryFn: async () => {
      await syncPushSettings(pushService(serviceApi()));
      return true;
    },
    retry: false,
    gcTime: 0,
  });
  const set = (kind: PushKind, on: boolean) =>
    void changePush(pushService(serviceApi()), kind, on).catch((error) => {
      logger.warn("[notify] saving a notification setting failed", kind, error);
      showToast(t("settings_notifications.save_failed", "Couldn't save notification setting."));
    });
  const row = (kind: PushKind, label: string, hint?: string) =>
    <SwitchRow label={label} hint={hint} checked={switches[kind] !== false} onChange={(on) => set(kind, on)} />;
  return (
    <ScreenFrame title={t("settings.notifications", "Notifications")}>
      {load.isError && (
        <p className="field-error" role="alert">
          {t("settings_notifications.load_failed", "Couldn't load notification settings.")}{" "}
          <button type="button" className="link" disabled={load.isFetching} onClick={() => void load.refetch()}>{t("settings_notifications.retry", "Try again")}</button>
        </p>
      )}
      <section className="list" aria-label={t("settings_notifications.notices", "Notices")}>
        {row("messages", t("settings_notifications.messages", "Message notifications"), t("settings_notifications.messages_hint", "New messages and group invites."))}
        {row("taps", t("settings_notifications.taps", "Taps"), t("settings_notifications.taps_hint", "A banner when someone taps you."))}
        {row("foreground", t("settings_notifications.banners", "In-app banners"), t("settings_notifications.banners_hint", "Banners while the window is in front."))}
      </section>
      <section className="list" aria-label={t("settings_notifications.kinds", "What they show")}>
        {row("messagePreview", t("settings_notifications.message_preview", "Show message previews"),
          t("settings_notifications.message_preview_hint", "When off, a text message shows only \"Sent you a message\"."))}
        {row("viewedProfile", t("settings_notifications.viewed_profile", "Profile views"), t("settings_notifications.viewed_profile_hint", "When someone views your profile."))}
        {row("blocked", t("settings_notifications.blocked", "Blocks"), t("settings_notifications.blocked_hint", "When someone blocks or unblocks you."))}
      </section>
      {isShellPresent() && (
        <section className="list" aria-label={t("settings_notifications.desktop", "Desktop notifications")}>
          <DesktopPermissionRow />
        </section>
      )}
    </ScreenFrame>
  );
}
