import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { queryKeys, useOwnProfileQuery, useSettingsQuery } from "../../api/queries";
import { useTranslation } from "react-i18next";
import { showToast } from "../../app/toasts";
import { useWindowEvent } from "../../app/guardSteps";
import { FullScreen } from "../../components/FullScreen";
import { humanMessage } from "../../lib/errors";
import { countDownDismissal, dismissFor } from "../../lib/dismissal";
import { serviceApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { useSessionStatus } from "../../state/SessionProvider";
import { formatDateTime } from "../../lib/timeFormat";

// A nudge to record the last STI test once it is three months old.

const DISMISS_KEY = "test-reminder-dismissed";
const DISMISS_LOADS = 10;
const MONTH_MS = 30.44 * 86_400_000;
const MONTHS_OFFERED = 24;

let mayShowThisLoad: boolean | null = null;

export function testDateMs(value: unknown): number | null {
  if (typeof value === "number" && Number.isFinite(value)) return value > 1e12 ? value : value * 1000;
  if (typeof value === "string" && value !== "") {
    const ms = Date.parse(value);
    return Number.isNaN(ms) ? null : ms;
  }
  return null;
}

/** Due when reminders are on and the last test lies three months (of 30.44 days) or more back. */
export function testReminderDue(enabled: boolean, lastTestedAt: number | null, now: number): boolean {
  return enabled && lastTestedAt !== null && now - lastTestedAt >= 3 * MONTH_MS;
}

/** The first days (UTC) of this month and the months before it. */
function monthsBack(now: Date): number[] {
  return Array.from({ length: MONTHS_OFFERED }, (_, i) => Date.UTC(now.getUTCFullYear(), now.getUTCMonth() - i, 1));
}

export function TestReminderGate({ children }: { children: ReactNode }) {
  const { t, i18n } = useTranslation();
  const { userId, settingsReady } = useSessionStatus();
  const queryClient = useQueryClient();
  const [preview, setPreview] = useState(false);
  const [month, setMonth] = useState<number>(() => monthsBack(new Date())[0]);
  const [busy, setBusy] = useState(false);
  useWindowEvent("qv:replay-test-reminder", () => setPreview(true));

  // Counted once per page load, the first time a member with settings is here.
  const active = userId !== null && settingsReady && (mayShowThisLoad ??= countDownDismissal(DISMISS_KEY));
  const settings = useSettingsQuery(active);
  const profile = useOwnProfileQuery(active);
  const [handled, setHandled] = useState<string | null>(null);
  useEffect(() => {
    if (settings.isError || profile.isError) {
      logger.warn("[test-reminder] could not read the health settings", humanMessage(settings.error ?? profile.error));
    }
  }, [settings.isError, profile.isError, settings.error, profile.error]);
  const last = testDateMs((profile.data?.attributes as { lastTestedAt?: unknown } | undefined)?.lastTestedAt);
  const due = active && handled !== userId && settings.isSuccess && profile.isSuccess
    && testReminderDue(settings.data?.health?.testReminderEnabled === true, last, Date.now());

  if (!userId || (!due && !preview)) return <>{children}</>;
  const close = () => {
    setHandled(userId);
    setPreview(false);
  };
  const save = async () => {
    setBusy(true);
    try {
      // The developer preview never changes the profile.
      if (!preview) {
        const saved = await serviceApi().patchOwnProfile({ attributes: { lastTestedAt: month } });
        if (saved) queryClient.setQueryData(queryKeys.ownProfile(), saved);
      }
      showToast(t("test_reminder.saved", "Test date updated"));
      close();
    } catch (e) {
      showToast(humanMessage(e, t("test_reminder.failed", "That didn't work. Please try again.")));
    } finally {
      setBusy(false);
    }
  };
  const skip = () => {
    if (!preview) dismissFor(DISMISS_KEY, DISMISS_LOADS);
    close();
  };
  return (
    <FullScreen icon="🩺" title={t("test_reminder.title", "Time for a check-up?")}>
      <p>{t("test_reminder.body", "It's been over 3 months since your last test. Pick when you were last tested, or update it later in your profile.")}</p>
      <label>
        {t("test_reminder.month", "Last tested")}
        <select className="field" value={month} onChange={(e) => setMonth(Number(e.target.value))}>
          {monthsBack(new Date()).map((m) => (
            <option key={m} value={m}>{formatDateTime(m, i18n.language, { year: "numeric", month: "long", timeZone: "UTC" })}</option>
          ))}
        </select>
      </label>
      <div className="actions">
        <button className="btn" type="button" disabled={busy} onClick={() => void save()}>{t("common.save", "Save")}</button>
        <button className="btn ghost" type="button" onClick={skip}>{t("test_reminder.skip", "Skip for now")}</button>
      </div>
    </FullScreen>
  );
}
