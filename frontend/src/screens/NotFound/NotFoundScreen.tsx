import { useTranslation } from "react-i18next";
import { Link } from "react-router";

export function NotFoundScreen() {
  const { t } = useTranslation();
  return (
    <section className="screen" aria-label={t("not_found.title", "Error")}>
      <div className="screen-empty">
        <h1>{t("not_found.title", "Error")}</h1>
        <p>{t("not_found.body", "Something went wrong")}</p>
        <Link className="btn" to="/">
          {t("not_found.go_browse", "Go to Browse")}
        </Link>
      </div>
    </section>
  );
}
