import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { FullScreen } from "../../components/FullScreen";
import { nativeLayer } from "../../native/nativeLayer";
import { useMaintenance } from "../../state/hooks";
import { formatDateTime } from "../../lib/timeFormat";

const REFRESH_MS = 30_000;

/** "Expected back": the time alone today, else date and time; "Any moment now" once passed. */
export function expectedBackText(until: string, now: Date, anyMoment: string, locale: string): string {
  const at = new Date(until);
  if (at.getTime() <= now.getTime()) return anyMoment;
  const sameDay = at.toDateString() === now.toDateString();
  return sameDay
    ? formatDateTime(at, locale, { hour: "2-digit", minute: "2-digit" })
    : formatDateTime(at, locale, { dateStyle: "medium", timeStyle: "short" });
}

export function MaintenanceGate({ children }: { children: ReactNode }) {
  const { t, i18n } = useTranslation();
  const maintenance = useMaintenance();
  const queryClient = useQueryClient();
  const [now, setNow] = useState(() => new Date());

  useEffect(() => nativeLayer().maintenance.onEnd(() => void queryClient.invalidateQueries()), [queryClient]);
  useEffect(() => {
    if (!maintenance) return;
    const timer = setInterval(() => setNow(new Date()), REFRESH_MS);
    return () => clearInterval(timer);
  }, [maintenance]);

  if (!maintenance) return <>{children}</>;
  return (
    <FullScreen icon="🛠" title={t("maintenance.title", "Down for Maintenance")}>
      <p>{t("maintenance.body", "We're working on {{appName}} right now. It'll be back soon, and this screen closes by itself once it is.")}</p>
      {(maintenance.until || maintenance.message) && (
        <dl className="info-rows">
          {maintenance.until && (
            <>
              <dt>{t("maintenance.expected_back", "Expected back")}</dt>
              <dd>{expectedBackText(maintenance.until, now, t("maintenance.any_moment", "Any moment now"), i18n.language)}</dd>
            </>
          )}
          {maintenance.message && (
            <>
              <dt>{t("maintenance.from_team", "From the team")}</dt>
              <dd>{maintenance.message}</dd>
            </>
          )}
        </dl>
      )}
      <div className="actions">
        <button className="btn" type="button" onClick={() => void nativeLayer().maintenance.retryNow()}>
          {t("maintenance.try_again", "Try Again")}
        </button>
        <button className="btn secondary" type="button" onClick={() => nativeLayer().maintenance.hide()}>
          {t("maintenance.continue_offline", "Continue Offline")}
        </button>
      </div>
    </FullScreen>
  );
}
