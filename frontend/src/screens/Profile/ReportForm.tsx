import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { REPORT_REASONS, type Report, type ReportLocation, type ReportReason } from "../../api/profileApi";
import { showToast } from "../../app/toasts";
import { logger } from "../../state/logger";

// The report form of a profile or a Now post: a reason, where the problem
// is and a comment. An earlier report of the member fills it, and sending
// again replaces that report.

const REASON_LABELS: Record<ReportReason, { key: string; text: string }> = {
  SPAM: { key: "profile.report_reason_spam", text: "Spam" },
  HARASSMENT_BULLYING: { key: "profile.report_reason_harassment_bullying", text: "Harassment or bullying" },
  HATE_DISCRIMINATION: { key: "profile.report_reason_hate_discrimination", text: "Hate or discrimination" },
  NUDITY_PORNOGRAPHY: { key: "profile.report_reason_nudity_pornography", text: "Nudity or pornography" },
  UNDERAGE: { key: "profile.report_reason_underage", text: "Underage" },
  IMPERSONATION: { key: "profile.report_reason_impersonation", text: "Impersonation" },
  ILLEGAL_ACTIVITY: { key: "profile.report_reason_illegal_activity", text: "Illegal activity" },
  SEXUAL_SOLICITATION: { key: "profile.report_reason_sexual_solicitation", text: "Sexual solicitation" },
  SERIOUS_IN_PERSON_INCIDENT: { key: "profile.report_reason_serious_in_person_incident", text: "Serious in-person incident" },
};

const LOCATION_LABELS: Record<ReportLocation, { key: string; text: string }> = {
  PROFILE_PHOTO: { key: "profile.report_location_profile_photo", text: "Profile photo" },
  PROFILE_INFORMATION: { key: "profile.report_location_profile_information", text: "Profile information" },
  CHAT_MESSAGE: { key: "profile.report_location_chat_message", text: "Chat message" },
  ALBUM: { key: "profile.report_location_album", text: "Album" },
  RIGHT_NOW_PHOTO: { key: "profile.report_location_right_now_photo", text: "Now photo" },
  RIGHT_NOW_TEXT: { key: "profile.report_location_right_now_text", text: "Now text" },
};

const errorText = (error: unknown) => (error instanceof Error && error.message ? error.message : String(error));

export interface ReportCalls {
  /** The member's earlier report, or null. */
  load(): Promise<Report | null>;
  send(report: Report): Promise<unknown>;
}

export function ReportForm({ label, choices, startWith = [], calls, onSent }: {
  label: string;
  choices: readonly ReportLocation[];
  startWith?: ReportLocation[];
  calls: ReportCalls;
  onSent(): void;
}) {
  const { t } = useTranslation();
  const [reason, setReason] = useState<ReportReason>("SPAM");
  const [comment, setComment] = useState("");
  const [locations, setLocations] = useState<ReportLocation[]>(startWith);
  const [earlier, setEarlier] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    calls.load().then((report) => {
      if (!live || !report) return;
      setEarlier(true);
      if (REPORT_REASONS.includes(report.reason)) setReason(report.reason);
      setComment(typeof report.comment === "string" ? report.comment : "");
      if (Array.isArray(report.locations)) setLocations(report.locations.filter((l) => choices.includes(l)));
    }, (e: unknown) => {
      logger.warn("[report] loading the earlier report failed", e);
      if (live) setError(errorText(e));
    });
    return () => void (live = false);
    // The calls and choices belong to one reported thing for the form's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      await calls.send({ reason, comment, locations });
      showToast(t("profile.report_sent", "Report sent"));
      onSent();
    } catch (e) {
      logger.warn("[report] sending failed", e);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const spam = reason === "SPAM";
  return (
    <form className="report-form" aria-label={label} aria-busy={busy} onSubmit={(e) => {
      e.preventDefault();
      void send();
    }}>
      {earlier && <p className="muted" data-earlier-report>{t("profile.report_earlier", "You've reported this before. Sending again replaces your report.")}</p>}
      <label className="field-label">
        {t("profile.report_reason", "Reason")}
        <select className="field" value={reason} onChange={(e) => setReason(e.target.value as ReportReason)}>
          {REPORT_REASONS.map((r) => <option key={r} value={r}>{t(REASON_LABELS[r].key, REASON_LABELS[r].text)}</option>)}
        </select>
      </label>
      {!spam && (
        <>
          <fieldset>
            <legend>{t("profile.report_where", "Where is the problem?")}</legend>
            {choices.map((l) => (
              <label key={l} className="check">
                <input type="checkbox" checked={locations.includes(l)} onChange={(e) => setLocations((old) => (e.target.checked ? [...old, l] : old.filter((x) => x !== l)))} />
                {t(LOCATION_LABELS[l].key, LOCATION_LABELS[l].text)}
              </label>
            ))}
          </fieldset>
          <textarea className="field" aria-label={t("profile.report_comment", "Comment")} value={comment} maxLength={1000} onChange={(e) => setComment(e.target.value)} />
        </>
      )}
      {error && <p className="field-error" role="alert">{error}</p>}
      <button className="btn" type="submit" disabled={busy}>{t("profile.report_send", "Send report")}</button>
    </form>
  );
}
