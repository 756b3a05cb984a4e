import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { FullScreen } from "../../components/FullScreen";
import { useSession } from "../../state/SessionProvider";

export function SessionExpiredGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  if (!session.tokenExpired) return <>{children}</>;
  return (
    <FullScreen icon="🔒" title={t("auth.session_expired.title", "Session Expired")}>
      <p>{t("auth.session_expired.body", "Your login token has expired. Please sign in again to continue.")}</p>
      <div className="actions">
        <button
          className="btn"
          type="button"
          onClick={() => void session.logout().then(() => navigate("/auth/sign-in", { replace: true }))}
        >
          {t("auth.session_expired.sign_in_again", "Sign In Again")}
        </button>
      </div>
    </FullScreen>
  );
}
