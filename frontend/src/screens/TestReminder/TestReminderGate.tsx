import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../app/toasts";
import { useWindowEvent } from "../../app/guardSteps";
import { FullScreen } from "../../components/FullScreen";
import { humanMessage } from "../../lib/errors";
import { readKey, removeKey, writeKey } from "../../lib/storage";
import { serviceApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { useSession } from "../../state/SessionProvider";

// A nudge to record the last STI test once it is three months old.

const DISMISS_KEY = "test-reminder-dismissed";
const DISMISS_LOADS = 10;
const MONTH_MS = 30.44 * 86_400_000;
const MONTHS_OFFERED = 24;

/** Counts one page load off the dismissal; answers whether the reminder may show on this load. */
export function countDownDismissal(): boolean {
  const stored = Number(readKey(DISMISS_KEY));
  if (!Number.isFinite(stored) || stored <= 0) return true;
  const left = stored - 1;
  if (left > 0) writeKey(DISMISS_KEY, String(left));
  else removeKey(DISMISS_KEY);
  return left <= 0;
}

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
  const { t } = useTranslation();
  const { userId, settingsReady } = useSession();
  const [due, setDue] = useState(false);
  const [preview, setPreview] = useState(false);
  const [month, setMonth] = useState<number>(() => monthsBack(new Date())[0]);
  const [busy, setBusy] = useState(false);
  useWindowEvent("qv:replay-test-reminder", () => setPreview(true));

  useEffect(() => {
    setDue(false);
    if (!userId || !settingsReady) return;
    mayShowThisLoad ??= countDownDismissal();
    if (!mayShowThisLoad) return;
    let alive = true;
    void Promise.all([serviceApi().getMySettings(), serviceApi().getOwnProfile()]).then(([settings, profile]) => {
      const last = testDateMs((profile?.attributes as { lastTestedAt?: unknown } | undefined)?.lastTestedAt);
      if (alive) setDue(testReminderDue(settings?.health?.testReminderEnabled === true, last, Date.now()));
    }, (e) => logger.warn("[test-reminder] could not read the health settings", humanMessage(e)));
    return () => {
      alive = false;
    };
  }, [userId, settingsReady]);

  if (!userId || (!due && !preview)) return <>{children}</>;
  const close = () => {
    setDue(false);
    setPreview(false);
  };
  const save = async () => {
    setBusy(true);
    try {
      // The developer preview never changes the profile.
      if (!preview) await serviceApi().updateOwnProfile({ attributes: { lastTestedAt: month } });
      showToast(t("test_reminder.saved", "Test date updated"));
      close();
    } catch (e) {
      showToast(humanMessage(e, t("test_reminder.failed", "That didn't work. Please try again.")));
    } finally {
      setBusy(false);
    }
  };
  const skip = () => {
    if (!preview) writeKey(DISMISS_KEY, String(DISMISS_LOADS));
    close();
  };
  return (
    <FullScreen icon="🩺" title={t("test_reminder.title", "Time for a check-up?")}>
      <p>{t("test_reminder.body", "It's been over 3 months since your last test. Pick when you were last tested, or update it later in your profile.")}</p>
      <label>
        {t("test_reminder.month", "Last tested")}
        <select className="field" value={month} onChange={(e) => setMonth(Number(e.target.value))}>
          {monthsBack(new Date()).map((m) => (
            <option key={m} value={m}>{new Date(m).toLocaleDateString(undefined, { year: "numeric", month: "long", timeZone: "UTC" })}</option>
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
