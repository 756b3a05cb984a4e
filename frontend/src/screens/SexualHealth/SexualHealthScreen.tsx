import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useState, type FormEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useSearchParams } from "react-router";
import { localDateText, type PrepDose } from "../../api/accountApi";
import { queryKeys, useSettingsQuery } from "../../api/queries";
import { showToast } from "../../app/toasts";
import { ScreenFrame } from "../../components/FullScreen";
import {
  APPOINTMENT_KINDS, HealthRecords, TEST_RESULTS, TEST_TYPES, type Appointment, type AppointmentInput, type StiTest,
} from "../../data/healthRecords";
import { formatDateTime } from "../../lib/timeFormat";
import { loggedToday, nextOnDemandRole, protectionStatus, type PrepScheme, type ProtectionStatus } from "../../lib/prepStatus";
import { accountApi, nativeBridge } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { notificationPermission, requestNotificationPermission, type Invoke } from "../../state/notices";
import { useSessionStatus } from "../../state/SessionProvider";
import { SelectRow, SwitchRow } from "../Settings/components/SettingRows";
import { useConsent } from "../Settings/useConsent";
import { useSettingsChange } from "../Settings/useSettingsChange";
import { EncounterHistory } from "./EncounterHistory";
import { encountersKey, failed, fromInputTime, inputTime, movedFirst } from "./healthShared";

// PrEP doses with the protection they give, encounters, appointments and test
// results. Doses and encounters live at the service, with the member's
// consent; appointments and tests stay on this device.

export const TRACKING_CONSENT = "HEALTH_TRACKING";
const TABS = ["prep", "history", "appointments", "tests"] as const;
type Tab = (typeof TABS)[number];
const REMINDER_DEFAULT = "09:00";

const dosesKey = (user: string) => ["prep-doses", user] as const;

function statusLabel(status: ProtectionStatus, t: (k: string, d: string) => string): string {
  switch (status.state) {
    case "unknown": return t("health.status_unknown", "Not tracked yet");
    case "unprotected": return t("health.status_unprotected", "Not protected");
    case "building": return t("health.status_building", "Building");
    case "protected": return t("health.status_protected", "Protected");
  }
}

function useHealthSettings() {
  const settings = useSettingsQuery();
  const health = (settings.data?.health ?? {}) as { prepScheme?: string; prepReminderEnabled?: boolean; prepReminderTime?: string; timeZone?: string; testReminderEnabled?: boolean };
  const scheme: PrepScheme = health.prepScheme === "on_demand" ? "on_demand" : "daily";
  return { loaded: settings.data !== undefined, health, scheme };
}

function PrepTab({ user }: { user: string }) {
  const { t, i18n } = useTranslation();
  const client = useQueryClient();
  const change = useSettingsChange();
  const { loaded, health, scheme } = useHealthSettings();
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);
  const doses = useQuery({ queryKey: dosesKey(user), queryFn: async () => {
    await movedFirst();
    return accountApi().getPrepDoses(localDateText(Date.now()));
  } });
  const list = doses.data ?? [];
  const status = protectionStatus(list, scheme, now);
  const next = nextOnDemandRole(list);
  const roleText = { loading: t("health.dose_loading", "Loading dose (2 pills)"), plus24: t("health.dose_plus24", "+24h dose"), plus48: t("health.dose_plus48", "+48h dose") };

  // While the reminder is on, the service sends it by the device's clock.
  const deviceZone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  useEffect(() => {
    if (loaded && health.prepReminderEnabled === true && health.timeZone !== deviceZone) void change({ health: { timeZone: deviceZone } });
  }, [loaded, health.prepReminderEnabled, health.timeZone, deviceZone, change]);

  const log = async (role: PrepDose["role"]) => {
    const dose: PrepDose = { id: crypto.randomUUID(), takenAt: Date.now(), scheme, role, note: null };
    try {
      const created = await accountApi().logPrepDose(dose, localDateText(dose.takenAt));
      if (!created) showToast(t("health.already_logged", "Already logged — nothing more to add right now."));
    } catch (error) {
      logger.warn("[sexual-health] logging a dose failed", error);
      failed(t);
    }
    await client.invalidateQueries({ queryKey: dosesKey(user) });
  };
  const remove = async (dose: PrepDose) => {
    try {
      await accountApi().deletePrepDose(dose, localDateText(Date.now()));
    } catch {
      failed(t);
    }
    await client.invalidateQueries({ queryKey: dosesKey(user) });
  };
  const setReminder = async (on: boolean) => {
    const invoke: Invoke = (cmd, args) => nativeBridge().callMethod(cmd, args);
    if (on && !((await notificationPermission(invoke)) || (await requestNotificationPermission(invoke)))) {
      showToast(t("health.reminder_no_permission", "Allow notifications to get reminders."));
      return;
    }
    await change({ health: on ? { prepReminderEnabled: true, prepReminderTime: health.prepReminderTime || REMINDER_DEFAULT, timeZone: deviceZone } : { prepReminderEnabled: false } });
  };

  return (
    <>
      <section className="list" aria-label={t("health.prep", "PrEP")}>
        <SelectRow label={t("health.scheme", "Scheme")} value={scheme} disabled={!loaded}
          options={[{ value: "daily", label: t("health.scheme_daily", "Daily") }, { value: "on_demand", label: t("health.scheme_on_demand", "On demand (2-1-1)") }]}
          onChange={(v) => void change({ health: { prepScheme: v } })} />
        <p className="row" role="status" data-protection={status.state}>
          <strong>{statusLabel(status, t)}</strong>
          {status.state === "protected" && (
            <span className="muted"> {t("health.protected_since", "since {{time}}", { time: formatDateTime(status.sinceMs, i18n.language) })}</span>
          )}
          {scheme === "on_demand" && status.state === "building" && <span className="muted"> {t("health.still_needed", "{{dose}} still needed", { dose: roleText[next] })}</span>}
        </p>
        {scheme === "daily" ? (
          <button className="btn" type="button" disabled={!doses.isSuccess || loggedToday(list, now)} onClick={() => void log("daily")}>
            {loggedToday(list, now) ? t("health.already_logged_short", "Already logged") : t("health.log_today", "Log today's dose")}
          </button>
        ) : (
          <button className="btn" type="button" disabled={!doses.isSuccess} onClick={() => void log(next)}>{roleText[next]}</button>
        )}
      </section>
      <section className="list" aria-label={t("health.doses", "Doses")}>
        {doses.isError && <p className="field-error" role="alert">{t("common.try_again_failed", "That didn't work. Please try again.")}</p>}
        <ul className="list">
          {[...list].sort((a, b) => b.takenAt - a.takenAt).map((dose) => (
            <li key={dose.id} className="row" data-dose-role={dose.role}>
              <span>{formatDateTime(dose.takenAt, i18n.language)} · {dose.role === "daily" ? t("health.dose_daily", "Daily dose") : roleText[dose.role]}</span>
              <button type="button" className="link" onClick={() => void remove(dose)}>{t("common.remove", "Remove")}</button>
            </li>
          ))}
        </ul>
      </section>
      <section className="list" aria-label={t("health.reminders", "Reminders")}>
        <SwitchRow label={t("health.reminder", "Remind me to take PrEP")} disabled={!loaded} checked={health.prepReminderEnabled === true} onChange={(v) => void setReminder(v)} />
        {health.prepReminderEnabled === true && (
          <label className="row">
            {t("health.reminder_time", "Reminder time")}
            <input type="time" aria-label={t("health.reminder_time", "Reminder time")} value={health.prepReminderTime || REMINDER_DEFAULT}
              onChange={(e) => e.target.value && void change({ health: { prepReminderTime: e.target.value } })} />
          </label>
        )}
        <SwitchRow label={t("health.test_reminder", "Remind me to get tested")} hint={t("health.test_reminder_hint", "Asks about your last test when it's three months old.")}
          disabled={!loaded} checked={health.testReminderEnabled === true} onChange={(v) => void change({ health: { testReminderEnabled: v } })} />
      </section>
      <WithdrawTracking user={user} />
    </>
  );
}

function WithdrawTracking({ user }: { user: string }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const [asking, setAsking] = useState(false);
  const withdraw = async () => {
    setAsking(false);
    try {
      await accountApi().withdrawHealthTracking();
      const accepted = client.getQueryData<{ consents?: string[] }>(queryKeys.legalAccepted(user));
      client.setQueryData(queryKeys.legalAccepted(user), { ...(accepted ?? {}), consents: (accepted?.consents ?? []).filter((c) => c !== TRACKING_CONSENT) });
      client.removeQueries({ queryKey: dosesKey(user) });
      client.removeQueries({ queryKey: encountersKey(user) });
      showToast(t("health.withdrawn", "Consent withdrawn. Your entries were deleted."));
    } catch (error) {
      showToast(error instanceof Error ? error.message : t("legal.consent_failed", "Failed to accept legal agreements"));
    }
  };
  return asking ? (
    <div className="row" role="alertdialog" aria-label={t("health.withdraw_question", "Stop tracking and delete your doses and encounters?")}>
      <span>{t("health.withdraw_question", "Stop tracking and delete your doses and encounters?")}</span>
      <button className="btn" type="button" onClick={() => void withdraw()}>{t("health.withdraw", "Stop tracking")}</button>
      <button className="btn ghost" type="button" onClick={() => setAsking(false)}>{t("common.cancel", "Cancel")}</button>
    </div>
  ) : (
    <button className="row" type="button" onClick={() => setAsking(true)}>{t("health.withdraw", "Stop tracking")}</button>
  );
}

let shared: HealthRecords | null = null;
const healthRecords = () => (shared ??= new HealthRecords());

function useLocalList<T>(load: () => Promise<T[]>): [T[], (work: Promise<T[]>) => Promise<void>] {
  const { t } = useTranslation();
  const [list, setList] = useState<T[]>([]);
  useEffect(() => void load().then(setList), [load]);
  const apply = useCallback(async (work: Promise<T[]>) => {
    try {
      setList(await work);
    } catch (error) {
      logger.warn("[sexual-health] changing a local record failed", error);
      failed(t);
    }
  }, [t]);
  return [list, apply];
}

function AppointmentsTab() {
  const { t, i18n } = useTranslation();
  const [list, apply] = useLocalList<Appointment>(useCallback(() => healthRecords().appointments(), []));
  const [draft, setDraft] = useState<AppointmentInput>({ title: "", scheduledAt: Date.now() + 86_400_000, kind: "sti_screening", location: null, note: null });
  const kindText: Record<Appointment["kind"], string> = {
    prep_followup: t("health.kind_prep_followup", "PrEP follow-up"), sti_screening: t("health.kind_sti_screening", "STI screening"), other: t("health.kind_other", "Other"),
  };
  const add = (e: FormEvent) => {
    e.preventDefault();
    if (!draft.title.trim()) return;
    void apply(healthRecords().addAppointment(draft)).then(() => setDraft({ ...draft, title: "", note: null, location: null }));
  };
  return (
    <>
      <form className="list form-stack" onSubmit={add} aria-label={t("health.add_appointment", "Add an appointment")}>
        <input aria-label={t("health.title", "Title")} placeholder={t("health.title", "Title")} value={draft.title} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
        <input type="datetime-local" aria-label={t("health.when", "When")} value={inputTime(draft.scheduledAt)}
          onChange={(e) => e.target.value && setDraft({ ...draft, scheduledAt: fromInputTime(e.target.value) })} />
        <select aria-label={t("health.kind", "Kind")} value={draft.kind} onChange={(e) => setDraft({ ...draft, kind: e.target.value as Appointment["kind"] })}>
          {APPOINTMENT_KINDS.map((k) => <option key={k} value={k}>{kindText[k]}</option>)}
        </select>
        <input aria-label={t("health.location", "Place")} placeholder={t("health.location", "Place")} value={draft.location ?? ""} onChange={(e) => setDraft({ ...draft, location: e.target.value })} />
        <button className="btn" type="submit" disabled={!draft.title.trim()}>{t("health.add_appointment", "Add an appointment")}</button>
      </form>
      {list.length === 0 && <p className="screen-empty">{t("health.no_appointments", "No appointments yet.")}</p>}
      <ul className="list" aria-label={t("health.appointments", "Appointments")}>
        {list.map((a) => (
          <li key={a.id} className="row" data-done={a.completedAt !== null}>
            <label>
              <input type="checkbox" aria-label={t("health.done", "Done")} checked={a.completedAt !== null} onChange={(e) => void apply(healthRecords().completeAppointment(a.id, e.target.checked))} />
              <strong>{a.title}</strong>
            </label>
            <span className="muted"> {formatDateTime(a.scheduledAt, i18n.language)} · {kindText[a.kind]}{a.location ? ` · ${a.location}` : ""}</span>
            <button type="button" className="link" onClick={() => void apply(healthRecords().deleteAppointment(a.id))}>{t("common.remove", "Remove")}</button>
          </li>
        ))}
      </ul>
    </>
  );
}

function TestsTab() {
  const { t, i18n } = useTranslation();
  const [list, apply] = useLocalList<StiTest>(useCallback(() => healthRecords().tests(), []));
  const [draft, setDraft] = useState<Omit<StiTest, "id">>({ testedAt: Date.now(), testType: "full_panel", result: "pending", note: null });
  const typeText: Record<StiTest["testType"], string> = {
    full_panel: t("health.test_full_panel", "Full panel"), hiv: t("health.test_hiv", "HIV"), chlamydia: t("health.test_chlamydia", "Chlamydia"),
    gonorrhea: t("health.test_gonorrhea", "Gonorrhea"), syphilis: t("health.test_syphilis", "Syphilis"), other: t("health.test_other", "Other"),
  };
  const resultText: Record<StiTest["result"], string> = {
    pending: t("health.result_pending", "Pending"), negative: t("health.result_negative", "Negative"), positive: t("health.result_positive", "Positive"),
  };
  return (
    <>
      <form className="list form-stack" aria-label={t("health.add_test", "Add a test")}
        onSubmit={(e) => { e.preventDefault(); void apply(healthRecords().addTest(draft)); }}>
        <input type="datetime-local" aria-label={t("health.tested_at", "Tested on")} value={inputTime(draft.testedAt)}
          onChange={(e) => e.target.value && setDraft({ ...draft, testedAt: fromInputTime(e.target.value) })} />
        <select aria-label={t("health.test_type", "Test")} value={draft.testType} onChange={(e) => setDraft({ ...draft, testType: e.target.value as StiTest["testType"] })}>
          {TEST_TYPES.map((k) => <option key={k} value={k}>{typeText[k]}</option>)}
        </select>
        <select aria-label={t("health.result", "Result")} value={draft.result} onChange={(e) => setDraft({ ...draft, result: e.target.value as StiTest["result"] })}>
          {TEST_RESULTS.map((k) => <option key={k} value={k}>{resultText[k]}</option>)}
        </select>
        <button className="btn" type="submit">{t("health.add_test", "Add a test")}</button>
      </form>
      {list.length === 0 && <p className="screen-empty">{t("health.no_tests", "No tests yet.")}</p>}
      <ul className="list" aria-label={t("health.tests", "Tests")}>
        {list.map((test) => (
          <li key={test.id} className="row">
            <span><strong>{typeText[test.testType]}</strong> · {resultText[test.result]} <span className="muted">{formatDateTime(test.testedAt, i18n.language)}</span></span>
            <select aria-label={t("health.result", "Result")} value={test.result}
              onChange={(e) => void apply(healthRecords().updateTest(test.id, { ...test, result: e.target.value as StiTest["result"] }))}>
              {TEST_RESULTS.map((k) => <option key={k} value={k}>{resultText[k]}</option>)}
            </select>
            <button type="button" className="link" onClick={() => void apply(healthRecords().deleteTest(test.id))}>{t("common.remove", "Remove")}</button>
          </li>
        ))}
      </ul>
    </>
  );
}

function TrackingConsent({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const consent = useConsent(TRACKING_CONSENT);
  if (consent.given) return <>{children}</>;
  return (
    <section className="list">
      <p>{t("health.consent_explain", "To track doses and encounters, they are stored with your account. You can stop and delete them at any time.")}</p>
      <button className="btn" type="button" disabled={consent.busy} onClick={() => void consent.give()}>{t("health.consent_agree", "Start tracking")}</button>
    </section>
  );
}

export function SexualHealthScreen() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const user = userId ?? "";
  const [params] = useSearchParams();
  const [tab, setTab] = useState<Tab>(() => TABS.find((id) => id === params.get("tab")) ?? "prep");
  const labels: Record<Tab, string> = {
    prep: t("health.tab_prep", "PrEP"), history: t("health.tab_history", "History"),
    appointments: t("health.tab_appointments", "Appointments"), tests: t("health.tab_tests", "Tests"),
  };
  return (
    <ScreenFrame title={t("settings.sexual_health", "Sexual Health")}>
      <p className="muted">{t("health.subtitle", "Tracking · reminders · history")}</p>
      <div className="tabs" role="tablist" aria-label={t("settings.sexual_health", "Sexual Health")}>
        {TABS.map((id) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? "btn" : "btn ghost"} onClick={() => setTab(id)}>{labels[id]}</button>
        ))}
      </div>
      <div role="tabpanel" aria-label={labels[tab]}>
        {tab === "prep" && <TrackingConsent><PrepTab user={user} /></TrackingConsent>}
        {tab === "history" && <TrackingConsent><EncounterHistory user={user} /></TrackingConsent>}
        {tab === "appointments" && <AppointmentsTab />}
        {tab === "tests" && <TestsTab />}
      </div>
    </ScreenFrame>
  );
}
