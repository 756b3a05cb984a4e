import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Link, Navigate, useLocation, useNavigate, useSearchParams } from "react-router";
import { showToast } from "../../app/toasts";
import { FormField } from "../../components/FormField";
import { ScreenFrame } from "../../components/FullScreen";
import { humanMessage } from "../../lib/errors";
import { birthdayMs } from "../../lib/signUpRules";
import { nativeBridge } from "../../native/useNativeBridge";
import { featureAssignments } from "../../state/assignments";
import { errorCode, type Provider } from "../../state/authErrors";
import { logger } from "../../state/logger";
import { useSession } from "../../state/SessionProvider";
import {
  allRulesMet, DetailsStep, EmailField, LegalNotice, PasswordField, PasswordRules, ProviderButtons, usePasswordPolicy, type Details,
} from "./authParts";

// The screens for signing in and creating an account.

function useAddProfile() {
  const [params] = useSearchParams();
  const addProfile = params.get("mode") === "add-profile";
  /** A link that keeps add-profile mode. */
  const keep = (path: string) => (addProfile ? `${path}${path.includes("?") ? "&" : "?"}mode=add-profile` : path);
  return { addProfile, keep };
}

/** The account screens: one centred column, like the set-up. */
function AuthColumn({ title, children }: { title: string; children?: ReactNode }) {
  return <ScreenFrame title={title} className="auth-screen">{children}</ScreenFrame>;
}

/** The last account error, with its detail on a line of its own. */
function sessionErrorText(error: { message: string; detail?: string } | null): ReactNode {
  if (!error) return null;
  return (
    <>
      {error.message}
      {error.detail && <span className="detail">{error.detail}</span>}
    </>
  );
}

export function SignInScreen() {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const session = useSession();
  const navigate = useNavigate();
  const { addProfile, keep } = useAddProfile();
  const [email, setEmail] = useState(params.get("email") ?? "");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => session.clearError(), []); // eslint-disable-line react-hooks/exhaustive-deps
  if (session.userId && !addProfile && !busy) return <Navigate to="/" replace />;

  const submit = async () => {
    setBusy(true);
    try {
      await session.login(email, password);
      navigate("/", { replace: true });
    } catch {
      // The session holds the error text.
    } finally {
      setBusy(false);
    }
  };
  return (
    <AuthColumn title={addProfile ? t("auth.sign_in.add_title", "Add Profile") : t("auth.sign_in.title", "Sign In")}>
      <p>{addProfile
        ? t("auth.sign_in.add_subtitle", "Sign in with the account you want to add.")
        : t("auth.sign_in.subtitle", "Use your {{appName}} email and password.")}</p>
      <form className="card auth-form" onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}>
        <EmailField value={email} onChange={setEmail} />
        {/* A refused sign-in is about the credentials, so its text belongs to the password. */}
        <PasswordField value={password} onChange={setPassword} autoComplete="current-password" error={sessionErrorText(session.error)} />
        <Link className="auth-aside" to={keep("/auth/password-reset")} replace={addProfile}>{t("auth.forgot_password", "Forgot password?")}</Link>
        <div className="auth-actions">
          <button className="btn" type="submit" disabled={busy || email === "" || password === ""}>
            {busy ? t("auth.sign_in.busy", "Signing in...") : t("auth.sign_in.submit", "Sign In")}
          </button>
          <ProviderButtons addProfile={addProfile} />
          {addProfile && (
            <button className="btn ghost" type="button" onClick={() => navigate(-1)}>{t("common.cancel", "Cancel")}</button>
          )}
        </div>
        <p className="auth-switch">
          {t("auth.sign_in.no_account", "New here?")}{" "}
          <Link to={keep("/auth/sign-up")} replace={addProfile}>{t("auth.sign_up.link", "Sign up")}</Link>
        </p>
        <LegalNotice />
      </form>
    </AuthColumn>
  );
}

type RegistrationMode = "open" | "invite" | "closed";

function useRegistrationMode(): RegistrationMode {
  const [mode, setMode] = useState<RegistrationMode>("open");
  useEffect(() => {
    let alive = true;
    void nativeBridge().callMethod<string>("registration_mode").then((m) => {
      if (alive && (m === "open" || m === "invite" || m === "closed")) setMode(m);
    }, (e) => logger.warn("[Auth] registration_mode failed", e));
    return () => {
      alive = false;
    };
  }, []);
  return mode;
}

export function SignUpScreen() {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const { addProfile, keep } = useAddProfile();
  const mode = useRegistrationMode();
  const policy = usePasswordPolicy();
  const [step, setStep] = useState<"account" | "details">("account");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => session.clearError(), []); // eslint-disable-line react-hooks/exhaustive-deps
  if (session.userId && !addProfile && !busy) return <Navigate to="/" replace />;

  if (mode === "closed") {
    return (
      <AuthColumn title={t("auth.sign_up.closed_title", "Registration closed")}>
        <p>{t("auth.sign_up.closed_body", "Registration isn't open right now.")}</p>
        <Link to={keep("/auth/sign-in")} replace={addProfile}>{t("auth.sign_in.title", "Sign In")}</Link>
      </AuthColumn>
    );
  }
  const create = async (details: Details) => {
    setBusy(true);
    try {
      await session.signUp({ email, password, birthday: birthdayMs(details.birthday)!, inviteCode: details.inviteCode.trim() || null });
      navigate("/", { replace: true });
    } catch {
      // Shown from the session.
    } finally {
      setBusy(false);
    }
  };
  return (
    <AuthColumn title={t("auth.sign_up.title", "Sign Up")}>
      {step === "account" ? (
        <form className="card auth-form" onSubmit={(e) => {
          e.preventDefault();
          if (email.trim() !== "" && allRulesMet(password, policy)) setStep("details");
        }}>
          <EmailField value={email} onChange={setEmail} />
          <PasswordField value={password} onChange={setPassword} autoComplete="new-password" />
          <PasswordRules password={password} policy={policy} />
          <div className="auth-actions">
            <button className="btn" type="submit" disabled={email.trim() === "" || !allRulesMet(password, policy)}>
              {t("auth.continue", "Continue")}
            </button>
            <ProviderButtons addProfile={addProfile} />
          </div>
          <p className="auth-switch">
            {t("auth.sign_up.have_account", "Already have an account?")}{" "}
            <Link to={keep("/auth/sign-in")} replace={addProfile}>{t("auth.sign_in.title", "Sign In")}</Link>
          </p>
          <LegalNotice />
        </form>
      ) : (
        <DetailsStep inviteRequired={mode === "invite"} busy={busy} onSubmit={(d) => void create(d)}
          onBack={() => setStep("account")} error={session.error?.message ?? null} />
      )}
    </AuthColumn>
  );
}

export function ProviderSignUpScreen() {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const location = useLocation();
  const { keep } = useAddProfile();
  const mode = useRegistrationMode();
  const [busy, setBusy] = useState(false);
  const state = location.state as { code?: string; email?: string; provider?: Provider } | null;
  if (!state?.code || !state.provider) return <Navigate to={keep("/auth/sign-in")} replace />;
  const { code, provider } = state;
  const back = () => {
    void nativeBridge().callMethod("google_sign_in_cancel").catch((e) => logger.warn("[Auth] google_sign_in_cancel failed", e));
    navigate(keep("/auth/sign-in"), { replace: true });
  };
  const create = async (details: Details) => {
    setBusy(true);
    try {
      await session.googleSignUp({ code, provider, birthday: birthdayMs(details.birthday)!, inviteCode: details.inviteCode.trim() || null });
      navigate("/", { replace: true });
    } catch {
      // Shown from the session.
    } finally {
      setBusy(false);
    }
  };
  return (
    <AuthColumn title={t("auth.provider_sign_up.title", "Create Account")}>
      {state.email && <p>{state.email}</p>}
      <DetailsStep inviteRequired={mode === "invite"} busy={busy} onSubmit={(d) => void create(d)} onBack={back}
        error={session.error?.message ?? null} />
    </AuthColumn>
  );
}

export function PasswordResetScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { addProfile, keep } = useAddProfile();
  const policy = usePasswordPolicy();
  const [step, setStep] = useState<"email" | "code">("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  // Each failure is shown under the field it is about.
  const [error, setError] = useState<{ field: "email" | "code" | "password"; text: string } | null>(null);

  const sendCode = async (again: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await nativeBridge().callMethod("forgot_password", { email: email.trim() });
      if (again) showToast(t("auth.reset.code_resent", "New code sent"));
      setStep("code");
    } catch {
      setError({ field: again ? "code" : "email", text: t("auth.reset.send_failed", "Couldn't send the code. Please try again.") });
    } finally {
      setBusy(false);
    }
  };
  const reset = async () => {
    setBusy(true);
    setError(null);
    try {
      await nativeBridge().callMethod("reset_password", { email: email.trim(), code, password });
      showToast(t("auth.reset.done", "Password changed. Sign in with your new password."));
      navigate(keep(`/auth/sign-in?email=${encodeURIComponent(email.trim())}`), { replace: true });
    } catch (e) {
      const wrong = ["invalid_code", "code_invalid", "invalid_credentials", "action_not_allowed"].includes(errorCode(e) ?? "");
      setError(wrong
        ? { field: "code", text: t("auth.reset.wrong_code", "This code is wrong, expired or was already used. Check the e-mail or request a new code.") }
        : { field: "password", text: t("auth.reset.failed", "Couldn't change the password. Please try again.") });
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthColumn title={t("auth.reset.title", "Reset password")}>
      {step === "email" ? (
        <form className="card auth-form" onSubmit={(e) => {
          e.preventDefault();
          if (email.trim() !== "") void sendCode(false);
        }}>
          <p>{t("auth.reset.subtitle", "Enter your email and we'll send you a code to reset your password.")}</p>
          <EmailField value={email} onChange={setEmail} error={error?.field === "email" && error.text} />
          <button className="btn" type="submit" disabled={busy || email.trim() === ""}>{t("auth.reset.send", "Send code")}</button>
          <p className="auth-switch">
            <Link to={keep("/auth/sign-in")} replace={addProfile}>{t("auth.sign_in.title", "Sign In")}</Link>
          </p>
        </form>
      ) : (
        <form className="card auth-form" onSubmit={(e) => {
          e.preventDefault();
          if (/^\d{6}$/.test(code) && allRulesMet(password, policy)) void reset();
        }}>
          <p>{t("auth.reset.code_subtitle", "If an account uses {{email}}, we sent it a 6-digit code. Enter it with your new password.", { email })}</p>
          <FormField label={t("auth.reset.code", "Code")} error={error?.field === "code" && error.text}>
            {(field) => (
              <input {...field} className="field" inputMode="numeric" autoComplete="one-time-code" maxLength={6} aria-label={t("auth.reset.code", "Code")}
                placeholder="000000" value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 6))} />
            )}
          </FormField>
          <PasswordField value={password} onChange={setPassword} autoComplete="new-password" label={t("auth.reset.new_password", "New password")}
            error={error?.field === "password" && error.text} />
          <PasswordRules password={password} policy={policy} />
          <div className="auth-actions">
            <button className="btn" type="submit" disabled={busy || !/^\d{6}$/.test(code) || !allRulesMet(password, policy)}>
              {t("auth.reset.set", "Set new password")}
            </button>
            <button className="btn ghost" type="button" disabled={busy} onClick={() => void sendCode(true)}>
              {t("auth.reset.resend", "Send new code")}
            </button>
            <button className="btn ghost" type="button" onClick={() => {
              setStep("email");
              setCode("");
              setError(null);
            }}>{t("auth.reset.other_email", "Use a different email")}</button>
          </div>
        </form>
      )}
    </AuthColumn>
  );
}

function fragmentParams(): URLSearchParams {
  return new URLSearchParams(typeof window === "undefined" ? "" : window.location.hash.replace(/^#/, ""));
}

/** Where a provider's sign-in page sends the browser back to. */
export function ProviderReturnScreen({ provider }: { provider: Provider }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [params] = useState(fragmentParams);
  const desktop = params.get("to") === "desktop";
  useEffect(() => {
    if (desktop) return;
    const code = params.get("code");
    const error = params.get("error");
    const providerResult = code ? { provider, code } : error && error !== "cancelled" ? { provider, error } : null;
    navigate("/auth/sign-in", { replace: true, state: providerResult ? { providerResult } : null });
  }, [desktop, params, provider, navigate]);
  if (!desktop) return null;
  return (
    <AuthColumn title={t("auth.provider.back_title", "Back to the app")}>
      <p>{t("auth.provider.back_body", "You can close this window and go back to {{appName}}.")}</p>
    </AuthColumn>
  );
}

/** The e-mail confirmation link: the address and the code come in the fragment. */
export function VerifyEmailLinkScreen() {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const [link] = useState(() => {
    const params = fragmentParams();
    const email = params.get("email") ?? "";
    const code = params.get("code") ?? "";
    return email !== "" && /^\d{6}$/.test(code) ? { email, code } : null;
  });
  const [phase, setPhase] = useState<"working" | "done" | "failed">(link ? "working" : "failed");
  const [error, setError] = useState<string | null>(null);
  const started = useRef(false);
  useEffect(() => {
    // The code leaves the address bar (and history) at once.
    if (window.location.hash) window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
    if (!link || started.current) return;
    started.current = true;
    void (async () => {
      try {
        await nativeBridge().callMethod("confirm_email", link);
        if (session.userId) {
          await nativeBridge().callMethod("refresh_token").catch((e) => logger.warn("[Auth] refresh after confirming failed", e));
          void featureAssignments().load();
        }
        setPhase("done");
      } catch (e) {
        setError(humanMessage(e, t("auth.verify.failed", "Something went wrong. Please try again.")));
        setPhase("failed");
      }
    })();
  }, [link, session.userId, t]);

  if (phase === "working") {
    return (
      <AuthColumn title={t("auth.verify.working_title", "Confirming your e-mail…")}>
        <p>{t("auth.verify.working_body", "One moment.")}</p>
      </AuthColumn>
    );
  }
  if (phase === "failed") {
    return (
      <AuthColumn title={t("auth.verify.broken_title", "Link doesn't work")}>
        <p>{error ?? t("auth.verify.broken_body", "This link is incomplete, expired or was already used. Request a new code in the app and enter it there.")}</p>
        <Link to={session.userId ? "/" : "/auth/sign-in"}>{session.userId ? t("auth.continue", "Continue") : t("auth.sign_in.title", "Sign In")}</Link>
      </AuthColumn>
    );
  }
  return (
    <AuthColumn title={t("auth.verify.done_title", "E-mail address confirmed")}>
      <p>{t("auth.verify.done_body", "Thanks! You can go back to the app now.")}</p>
      <button className="btn" type="button" onClick={() => navigate(session.userId ? "/" : "/auth/sign-in", { replace: true })}>
        {session.userId ? t("auth.continue", "Continue") : t("auth.sign_in.title", "Sign In")}
      </button>
    </AuthColumn>
  );
}
