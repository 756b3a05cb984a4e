import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, Navigate, useNavigate, useSearchParams } from "react-router";
import { ScreenFrame } from "../../components/FullScreen";
import { humanMessage } from "../../lib/errors";
import { nativeBridge } from "../../native/useNativeBridge";
import { useSession } from "../../state/SessionProvider";

export function SignInScreen() {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const session = useSession();
  const navigate = useNavigate();
  const [email, setEmail] = useState(params.get("email") ?? "");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (session.userId && params.get("mode") !== "add-profile") return <Navigate to="/" replace />;

  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = await nativeBridge().callMethod<{ profileId: string | number }>("login", { email, password });
      session.setUser(String(answer.profileId));
      navigate("/", { replace: true });
    } catch (e) {
      setError(nativeBridge().asAppError(e)?.prettyMessage ?? humanMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <ScreenFrame title={t("auth.signIn.title", "Sign In")}>
      <p>{t("auth.signIn.subtitle", "Use your {{appName}} email and password.")}</p>
      <form
        className="card"
        style={{ display: "flex", flexDirection: "column", gap: 12, maxWidth: 420 }}
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <input className="field" type="email" autoComplete="email" aria-label={t("auth.email", "Email")} placeholder={t("auth.email", "Email")} value={email} onChange={(e) => setEmail(e.target.value)} />
        <input className="field" type="password" autoComplete="current-password" aria-label={t("auth.password", "Password")} placeholder={t("auth.password", "Password")} value={password} onChange={(e) => setPassword(e.target.value)} />
        <Link to="/auth/password-reset">{t("auth.forgotPassword", "Forgot password?")}</Link>
        {error && <p role="alert">{error}</p>}
        <button className="btn" type="submit" disabled={busy || email === "" || password === ""}>
          {busy ? t("auth.signIn.busy", "Signing in...") : t("auth.signIn.submit", "Sign In")}
        </button>
        <Link to="/auth/sign-up">{t("auth.signUp.link", "Sign up")}</Link>
      </form>
    </ScreenFrame>
  );
}

export function AuthFrameScreen({ titleKey, title }: { titleKey: string; title: string }) {
  const { t } = useTranslation();
  return (
    <ScreenFrame title={t(titleKey, title)}>
      <Link to="/auth/sign-in">{t("auth.signIn.title", "Sign In")}</Link>
    </ScreenFrame>
  );
}
