import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate } from "react-router";
import { queryKeys, useMeQuery } from "../../api/queries";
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
  const path = useLocation().pathname;
  // The confirmation link itself must stay reachable.
  const applies = session.userId !== null && unverified && !done && path !== "/auth/verify-email";
  useEffect(() => setDone(false), [session.userId]);
  if (applies && (required || open)) {
    return <EmailVerificationScreen userId={session.userId!} required={required} onDone={() => setDone(true)} onLater={() => setOpen(false)} />;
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

function EmailVerificationScreen({ userId, required, onDone, onLater }: {
  userId: string; required: boolean; onDone(): void; onLater(): void;
}) {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const me = useMeQuery(userId);
  const email = typeof me.data?.email === "string" ? me.data.email : null;
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [wait, setWait] = useState(0);

  // The parent passes a new callback on every render; the screen keeps the latest.
  const doneRef = useRef(onDone);
  doneRef.current = onDone;
  const finish = useCallback(async () => {
    await nativeBridge().callMethod("refresh_token").catch((e) => logger.warn("[Auth] refresh after confirming failed", e));
    void featureAssignments().load();
    doneRef.current();
  }, []);

  // Confirmed elsewhere (the link, another device): the screen closes itself.
  const verified = me.data?.emailVerified === true;
  useEffect(() => {
    if (verified) void finish();
  }, [verified, finish]);

  // The own account is read again whenever the page comes back into view.
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === "visible") void queryClient.invalidateQueries({ queryKey: queryKeys.me(userId) });
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, [queryClient, userId]);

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
    <FullScreen icon="✉" title={t("auth.verify.title", "Confirm your e-mail")}>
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
