import { useTranslation } from "react-i18next";
import { Link } from "react-router";

export function NotFoundScreen() {
  const { t } = useTranslation();
  return (
    <section className="screen" aria-label={t("notFound.title", "Error")}>
      <div className="screen-empty">
        <h1>{t("notFound.title", "Error")}</h1>
        <p>{t("notFound.body", "Something went wrong")}</p>
        <Link className="btn" to="/">
          {t("notFound.goBrowse", "Go to Browse")}
        </Link>
      </div>
    </section>
  );
}
