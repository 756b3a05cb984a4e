import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { showToast } from "../../app/toasts";
import { FullScreen } from "../../components/FullScreen";
import { guidelinesUrl, openOutside } from "../../app/openOutside";
import { banReasonTexts } from "./banReasonTexts";
import { humanMessage } from "../../lib/errors";
import {
  codeInWords, endsInText, explanationFor, isAppealable, normaliseCode, reasonCodes, REGION_NAMES, toMs, type AccountStatus,
} from "../../state/accountStatus";
import { logger } from "../../state/logger";
import { useSession } from "../../state/SessionProvider";
import { BanAppealDialog } from "./BanAppealDialog";
import { BannedBackupSheet, useHoldsProfileData } from "./BannedBackupSheet";
import { formatDateTime } from "../../lib/timeFormat";

// A ban or restriction in force replaces the application with this screen.

export function AccountStatusGate({ children }: { children: ReactNode }) {
  const session = useSession();
  if (!session.accountStatus) return <>{children}</>;
  return <AccountStatusScreen status={session.accountStatus} />;
}

/** Now, moved on at the end time (and at most every 60 s) so the screen follows a running ban. */
function useNow(endMs: number | null): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    if (endMs === null || now >= endMs) return;
    const timer = setTimeout(() => setNow(Date.now()), Math.min(60_000, Math.max(0, endMs - now)));
    return () => clearTimeout(timer);
  }, [endMs, now]);
  return now;
}

function titleAndText(status: AccountStatus, now: number, t: ReturnType<typeof useTranslation>["t"]): [string, string] {
  if (status.kind === "banned") {
    if (status.info.kind === "underage") {
      return [t("account_status.underage_title", "Underage Account"),
        t("account_status.underage_body", "You can't sign in until the ban is lifted. If you're 18 or older, appeal it to confirm your age.")];
    }
    return [t("account_status.banned_title", "Account Banned"),
      t("account_status.banned_body", "{{appName}} has banned this account{{reason}}. You can't sign in until the ban is lifted.", { reason: "" })];
  }
  const r = status.restriction;
  if (r.kind === "ageVerification") {
    return [t("account_status.age_title", "Age Verification Required"),
      t("account_status.age_body", "Your account needs an age verification before you can continue. Contact support for help.")];
  }
  if (r.kind === "timedBan") {
    if (r.agreementCompleted) {
      return [t("account_status.all_set_title", "All Set"),
        t("account_status.all_set_body", "You've accepted {{appName}}'s ban agreement. There's nothing else you need to do.")];
    }
    if (r.expiresAt !== null && now >= toMs(r.expiresAt)) {
      return [t("account_status.agreement_title", "Agreement Required"),
        t("account_status.agreement_body", "Review why it happened and agree to {{appName}}'s guidelines to use this account again.")];
    }
    return [t("account_status.timed_title", "Temporarily Banned"),
      t("account_status.timed_body", "{{appName}} has temporarily suspended this account. You can use it again once the suspension ends.")];
  }
  return [t("account_status.restricted_title", "Account Restricted"),
    t("account_status.restricted_body", "Your account is currently restricted and can't be used.")];
}

export function AccountStatusScreen({ status }: { status: AccountStatus }) {
  const { t, i18n } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const restriction = status.kind === "restriction" ? status.restriction : null;
  const endMs = restriction?.kind === "timedBan" && restriction.expiresAt !== null ? toMs(restriction.expiresAt) : null;
  const now = useNow(endMs);
  const [learnMore, setLearnMore] = useState(false);
  const [agreed, setAgreed] = useState(false);
  const [accepting, setAccepting] = useState(false);
  const [appealing, setAppealing] = useState(false);
  const [backingUp, setBackingUp] = useState(false);
  const backupProfile = status.kind === "banned" ? status.profileId : null;
  const canBackUp = useHoldsProfileData(backupProfile);
  const [title, text] = titleAndText(status, now, t);
  const codes = reasonCodes(status);
  const explanation = explanationFor(codes);
  const automated = status.kind === "banned" ? status.info.automated : restriction?.automated ?? null;
  const timedEnded = restriction?.kind === "timedBan" && endMs !== null && now >= endMs && !restriction.agreementCompleted;
  const appealable = isAppealable(status);
  const showsReasons = status.kind === "banned" || restriction?.kind === "timedBan";

  const copyDetails = async () => {
    const record = status.kind === "banned" ? status.info : status.restriction;
    try {
      await navigator.clipboard.writeText(JSON.stringify(record, null, 2));
      showToast(t("account_status.copied", "Details copied to clipboard"));
    } catch (e) {
      logger.warn("[account-status] copy failed", e);
    }
  };
  const accept = async () => {
    setAccepting(true);
    try {
      await session.acceptBanAgreement();
      showToast(t("account_status.accepted", "Agreement accepted"));
    } catch (e) {
      showToast(humanMessage(e, t("account_status.accept_failed", "Couldn't accept the agreement")));
    } finally {
      setAccepting(false);
    }
  };
  const signOut = () => void session.logout().then(() => navigate("/auth/sign-in", { replace: true }));

  const texts = explanation ? banReasonTexts(t, explanation.name) : null;
  const reasonTitle = texts
    ? texts.title
    : (() => {
        const words = codeInWords(codes[0]);
        return words.key ? t(words.key, words.text) : words.text;
      })();

  const region = restriction?.region ? REGION_NAMES[restriction.region.toLowerCase()] : undefined;

  return (
    <FullScreen icon="⛔" title={title}>
      <p>{text}</p>
      {restriction?.kind === "ageVerification" && (region
        ? <p><strong>{t("account_status.region", "Region")}</strong> {t(region.key, region.text)}</p>
        : restriction.reason && <p><strong>{t("account_status.reason", "Reason")}</strong> {codeInWords(normaliseCode(restriction.reason)).text}</p>)}
      {restriction && restriction.kind !== "ageVerification" && restriction.kind !== "timedBan" && restriction.reason && (
        <p><strong>{t("account_status.reason", "Reason")}</strong> {codeInWords(normaliseCode(restriction.reason)).text}</p>
      )}
      {showsReasons && (
        <section className="ban-details" aria-label={t("account_status.ban_reason", "Ban reason")}>
          <p className="muted">{t("account_status.ban_reason", "Ban reason")}</p>
          <h2>{reasonTitle}</h2>
          {texts && <p>{status.kind === "banned" ? texts.summaryBanned : texts.summary}</p>}
          {texts && (
            <button className="link" type="button" aria-expanded={learnMore} onClick={() => setLearnMore((v) => !v)}>
              {t("account_status.learn_more", "Learn more")}
            </button>
          )}
          {learnMore && texts && (
            <div className="ban-learn-more">
              <p>{texts.details}</p>
              <a href={guidelinesUrl(texts.guideline)} onClick={(e) => {
                e.preventDefault();
                openOutside(guidelinesUrl(texts.guideline));
              }}>{t("account_status.read_guideline", "Read the guideline")}</a>
            </div>
          )}
          {status.kind === "restriction" && endMs !== null && now < endMs && (
            <p>
              {t("account_status.ends_in", "Ends in {{time}}", { time: endsInText(endMs, now) })}
              {" · "}
              {formatDateTime(endMs, i18n.language)}
            </p>
          )}
          {status.kind === "restriction" && <p>{t("account_status.kind_temporary", "Temporary ban")}</p>}
          {automated !== null && (
            <p>{automated
              ? t("account_status.automated", "We have used automated measures in making this decision.")
              : t("account_status.human", "A human moderator made this decision. We did not use automated measures.")}</p>
          )}
        </section>
      )}
      {timedEnded && (
        <label className="check">
          <input type="checkbox" checked={agreed} onChange={(e) => setAgreed(e.target.checked)} />
          {t("account_status.agree", "Read and agree to guidelines")}
          <span className="muted"> {t("account_status.agree_hint", "Read and agree to the guidelines above to gain access to your account.")}</span>
        </label>
      )}
      <div className="actions">
        {timedEnded && (
          <button className="btn" type="button" disabled={!agreed || accepting} onClick={() => void accept()}>
            {t("account_status.accept", "Accept & Continue")}
          </button>
        )}
        {appealable && (
          <button className="btn" type="button" onClick={() => setAppealing(true)}>
            {status.kind === "banned" ? t("account_status.appeal_ban", "Appeal Ban") : t("account_status.appeal.action", "Appeal")}
          </button>
        )}
        {showsReasons && (
          <button className="btn ghost" type="button"
            onClick={() => openOutside(guidelinesUrl())}>
            {t("account_status.guidelines", "Community guidelines")}
          </button>
        )}
        {showsReasons && (
          <button className="btn ghost" type="button" onClick={() => void copyDetails()}>{t("account_status.copy", "Copy details")}</button>
        )}
        {canBackUp && backupProfile && (
          <button className="btn ghost" type="button" onClick={() => setBackingUp(true)}>{t("account_status.backup", "Back up data")}</button>
        )}
        <button className="btn ghost" type="button" onClick={signOut}>{t("account_status.sign_out", "Sign Out")}</button>
      </div>
      {appealing && <BanAppealDialog onClose={() => setAppealing(false)} />}
      {backingUp && backupProfile && <BannedBackupSheet profileId={backupProfile} onClose={() => setBackingUp(false)} />}
    </FullScreen>
  );
}
