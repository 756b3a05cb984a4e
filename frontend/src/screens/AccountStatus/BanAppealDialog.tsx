import { useState } from "react";
import { useTranslation } from "react-i18next";
import { FormField } from "../../components/FormField";
import { useDialogFocus } from "../../components/useDialogFocus";
import { humanMessage } from "../../lib/errors";
import { nativeBridge } from "../../native/useNativeBridge";
import { errorCode, errorKind } from "../../state/authErrors";

// The member confirms the banned account and says why the ban should go.

export const APPEAL_LIMITS = { email: 254, password: 128, reason: 4000 };

const ANSWERS: Record<string, { key: string; text: string }> = {
  sent: { key: "account_status.appeal.sent", text: "Your appeal was sent. A moderator will review it. If it's granted, you can sign in again." },
  not_banned: { key: "account_status.appeal.not_banned", text: "This account isn't banned. You can sign in." },
  pending: { key: "account_status.appeal.pending", text: "You already appealed this ban. It's still being reviewed." },
  granted: { key: "account_status.appeal.granted", text: "Your appeal was granted. You can sign in again." },
  rejected: { key: "account_status.appeal.rejected", text: "Your appeal for this ban was reviewed and rejected." },
};

export function BanAppealDialog({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ready = email.trim() !== "" && password !== "" && reason.trim() !== "";

  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      const result = await nativeBridge().callMethod<string>("submit_ban_appeal", {
        email: email.trim(), password, description: reason.trim(),
      });
      const answer = ANSWERS[result] ?? ANSWERS.sent;
      setAnswer(t(answer.key, answer.text));
      setPassword("");
    } catch (e) {
      if (errorCode(e) === "invalid_credentials") setError(t("account_status.appeal.wrong_credentials", "Wrong e-mail or password."));
      else if (errorKind(e) === "RateLimited") setError(t("account_status.appeal.rate_limited", "Too many attempts. Please wait a while and try again."));
      else setError(humanMessage(e, t("account_status.appeal.failed", "The appeal couldn't be sent. Please try again.")));
    } finally {
      setBusy(false);
    }
  };

  const ref = useDialogFocus<HTMLDivElement>(busy ? undefined : onClose);
  return (
    <div ref={ref} className="fullscreen" role="dialog" aria-modal="true" aria-label={t("account_status.appeal.title", "Appeal the ban")} tabIndex={-1}>
      <form className="card auth-form" onSubmit={(e) => {
        e.preventDefault();
        if (ready && !busy && !answer) void send();
      }}>
        <h2>{t("account_status.appeal.title", "Appeal the ban")}</h2>
        {answer ? (
          <p role="status">{answer}</p>
        ) : (
          <>
            <p>{t("account_status.appeal.body", "Confirm the account with its e-mail and password and tell us why the ban should be lifted. A moderator reviews every appeal.")}</p>
            <FormField label={t("auth.email", "Email")}>
              {(p) => (
                <input {...p} className="field" type="email" autoComplete="email" maxLength={APPEAL_LIMITS.email} value={email}
                  onChange={(e) => setEmail(e.target.value.slice(0, APPEAL_LIMITS.email))} />
              )}
            </FormField>
            <FormField label={t("auth.password", "Password")}>
              {(p) => (
                <input {...p} className="field" type="password" autoComplete="current-password" maxLength={APPEAL_LIMITS.password}
                  value={password} onChange={(e) => setPassword(e.target.value.slice(0, APPEAL_LIMITS.password))} />
              )}
            </FormField>
            <FormField label={t("account_status.appeal.reason", "Why should the ban be lifted?")}>
              {(p) => (
                <textarea {...p} className="field" rows={5} maxLength={APPEAL_LIMITS.reason} value={reason}
                  onChange={(e) => setReason(e.target.value.slice(0, APPEAL_LIMITS.reason))} />
              )}
            </FormField>
            {error && <p role="alert">{error}</p>}
            <button className="btn" type="submit" disabled={!ready || busy}>{t("account_status.appeal.send", "Send appeal")}</button>
          </>
        )}
        <button className="btn ghost" type="button" onClick={onClose}>{t("common.close", "Close")}</button>
      </form>
    </div>
  );
}
