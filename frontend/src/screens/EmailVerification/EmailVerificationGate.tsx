import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, useLocation, useNavigate } from "react-router";
import { useAssignmentOn } from "../../state/assignments";
import { useSession } from "../../state/SessionProvider";

/** While the e-mail address is unconfirmed: a banner, or the verification screen when it is required. */
export function EmailVerificationGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const session = useSession();
  const unverified = useAssignmentOn("email_unverified");
  const required = useAssignmentOn("email_verification_required");
  const location = useLocation();
  const navigate = useNavigate();
  const [later, setLater] = useState(false);
  const applies = session.userId !== null && unverified && location.pathname !== "/auth/verify-email";
  if (applies && required) return <Navigate to="/auth/verify-email" replace />;
  return (
    <>
      {children}
      {applies && !later && (
        <div className="banner" role="status">
          <span>{t("auth.verify.banner", "Please confirm your e-mail address.")}</span>
          <button className="btn" type="button" onClick={() => navigate("/auth/verify-email")}>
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
