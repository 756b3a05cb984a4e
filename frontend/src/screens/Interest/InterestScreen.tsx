import { useTranslation } from "react-i18next";
import { ScreenFrame } from "../../components/FullScreen";

export function InterestScreen() {
  const { t } = useTranslation();
  return (
    <ScreenFrame title={t("nav.interest", "Interest")}>
      <p className="screen-empty">{t("interest.empty", "No taps or views yet.")}</p>
    </ScreenFrame>
  );
}
