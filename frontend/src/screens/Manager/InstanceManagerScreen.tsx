import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate } from "react-router";
import { ScreenFrame } from "../../components/FullScreen";

// The instance manager: what a window started in manager mode shows in place
// of the application. This host always starts child windows, so it stays a
// plain screen naming the instance.

export function InstanceManagerScreen({ label }: { label?: string }) {
  const { t } = useTranslation();
  return (
    <ScreenFrame title={t("manager.title", "Instances")} className="auth-screen">
      {label && <p><code>{label}</code></p>}
    </ScreenFrame>
  );
}

/** The whole page in manager mode: the manager screen at its own address, and none of the application. */
export function ManagerRoot({ label }: { label: string }) {
  const navigate = useNavigate();
  const location = useLocation();
  useEffect(() => {
    if (location.pathname !== "/manager") navigate("/manager", { replace: true });
  }, [location.pathname, navigate]);
  return <InstanceManagerScreen label={label} />;
}
