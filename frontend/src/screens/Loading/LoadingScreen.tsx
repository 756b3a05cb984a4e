import { useTranslation } from "react-i18next";

export function LoadingScreen() {
  const { t } = useTranslation();
  return (
    <div className="fullscreen" aria-busy="true" data-testid="loading-screen">
      <div className="loading-logo">
        <img src="/newLogo.webp" alt={t("app.name", "Tovix")} />
      </div>
      <div className="loading-name">{t("app.name", "Tovix")}</div>
    </div>
  );
}
