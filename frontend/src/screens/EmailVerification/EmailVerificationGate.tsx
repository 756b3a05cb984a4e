import { useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { showToast } from "../../app/toasts";
import { FullScreen } from "../../components/FullScreen";
import { ApiProblem, humanMessage } from "../../lib/errors";
import { nativeBridge, serviceApi } from "../../native/useNativeBridge";
import { featureAssignments, useAssignmentOn } from "../../state/assignments";
import { logger } from "../../state/logger";
import { useSession } from "../../state/SessionProvider";

// While the e-mail address is unconfirmed: a banner, or the verification
// screen in front of everything when confirming is required.

const RESEND_PAUSE_S = 60;

export function EmailVerificationGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const session = useSession();
  const unverified = useAssignmentOn("email_unverified");
  const required = useAssignmentOn("email_verification_required");
  const [open, setOpen] = useState(false);
  const [later, setLater] = useState(false);
  const [done, setDone] = useState(false);
  const applies = session.userId !== null && unverified && !done;
  useEffect(() => setDone(false), [session.userId]);
  if (applies && (required || open)) {
    return <EmailVerificationScreen required={required} onDone={() => setDone(true)} onLater={() => setOpen(false)} />;
  }
  return (
    <>
      {children}
      {applies && !later && (
        <div className="banner" role="status">
          <span>{t("auth.verify.banner", "Please confirm your e-mail address.")}</span>
          <button className="btn" type="button" onClick={() => setOpen(true)}>
            {t("auth.verify.confirm", "Confirm")}
          </button>
          <button className="btn ghost" type="button" onClick={() => setLater(true)}>
            {t("auth.verify.later", "Later")}
          </button>
        </div>
      )}
    </>
  );
}

function EmailVerificationScreen({ required, onDone, onLater }: { required: boolean; onDone(): void; onLater(): void }) {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const [email, setEmail] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [wait, setWait] = useState(0);

  const finish = useCallback(async () => {
    await nativeBridge().callMethod("refresh_token").catch((e) => logger.warn("[Auth] refresh after confirming failed", e));
    void featureAssignments().load();
    onDone();
  }, [onDone]);

  // The own account, at open and whenever the page comes back into view.
  useEffect(() => {
    const read = async () => {
      try {
        const me = await serviceApi().getMe();
        if (typeof me?.email === "string") setEmail(me.email);
        if (me?.emailVerified === true) await finish();
      } catch (e) {
        logger.warn("[Auth] could not read the account", e);
      }
    };
    void read();
    const onVisible = () => document.visibilityState === "visible" && void read();
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, [finish]);

  useEffect(() => {
    if (wait <= 0) return;
    const timer = setTimeout(() => setWait((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [wait]);

  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      await serviceApi().verifyEmail(code);
      showToast(t("auth.verify.confirmed", "E-mail address confirmed"));
      await finish();
    } catch (e) {
      if (e instanceof ApiProblem) {
        setError(e.code === "action_not_allowed" ? t("auth.verify.expired", "This code has expired. Request a new one.")
          : e.code === "rate_limited" ? t("auth.verify.too_many", "Too many requests. Please wait a moment.")
          : t("auth.verify.wrong_code", "Wrong code. Check the e-mail and try again."));
      } else setError(humanMessage(e, t("auth.verify.failed", "Something went wrong. Please try again.")));
    } finally {
      setBusy(false);
    }
  };
  const resend = async () => {
    setError(null);
    try {
      await serviceApi().sendEmailCode();
      showToast(t("auth.verify.code_sent", "New code sent"));
      setWait(RESEND_PAUSE_S);
    } catch (e) {
      setError(e instanceof ApiProblem && e.code === "rate_limited"
        ? t("auth.verify.too_many", "Too many requests. Please wait a moment.")
        : t("auth.verify.send_failed", "The e-mail couldn't be sent. Please try again later."));
    }
  };

  return (
    <FullScreen icon="✉️" title={t("auth.verify.title", "Confirm your e-mail")}>
      <p>{t("auth.verify.body", "We sent a 6-digit code to {{email}}. Enter it here or open the link in the e-mail.", {
        email: email ?? t("auth.verify.your_address", "your address"),
      })}</p>
      <form className="auth-form" onSubmit={(e) => {
        e.preventDefault();
        if (code.length === 6 && !busy) void confirm();
      }}>
        <input className="field" inputMode="numeric" autoComplete="one-time-code" maxLength={6} aria-label={t("auth.reset.code", "Code")}
          placeholder="000000" value={code} onChange={(e) => setCode(e.target.value.slice(0, 6))} />
        {error && <p role="alert">{error}</p>}
        <button className="btn" type="submit" disabled={code.length !== 6 || busy}>
          {busy ? t("auth.verify.busy", "Verifying...") : t("auth.verify.confirm", "Confirm")}
        </button>
      </form>
      <div className="actions">
        <button className="btn ghost" type="button" disabled={wait > 0} onClick={() => void resend()}>
          {wait > 0 ? t("auth.verify.resend_wait", "Resend ({{seconds}}s)", { seconds: wait }) : t("auth.verify.resend", "Send new code")}
        </button>
        <span>{t("auth.verify.wrong_address", "Wrong address?")}</span>
        <button className="btn ghost" type="button" onClick={() => {
          onLater();
          navigate("/settings/account");
        }}>{t("auth.verify.change", "Change it")}</button>
        <button className="btn ghost" type="button" onClick={() => void session.logout()}>{t("auth.verify.sign_out", "Sign out")}</button>
        {!required && <button className="btn ghost" type="button" onClick={onLater}>{t("auth.verify.later", "Later")}</button>}
      </div>
    </FullScreen>
  );
}
