import { useTranslation } from "react-i18next";
import { ScreenFrame } from "../../components/FullScreen";

export function RightNowScreen() {
  const { t } = useTranslation();
  return (
    <ScreenFrame title={t("nav.rightNow", "Now")}>
      <p className="screen-empty">{t("rightNow.empty", "No posts right now.")}</p>
    </ScreenFrame>
  );
}
