import { Fragment } from "react";
import { useTranslation } from "react-i18next";
import { insightFigures } from "../../lib/insights";
import { useProfileInsightsQuery } from "../../state/profileNetwork";

// The insights another member chose to show on their profile; nothing at all
// when they show none.

export function ProfileInsights({ id }: { id: string }) {
  const { t } = useTranslation();
  const insights = useProfileInsightsQuery(id);
  const figures = insightFigures(insights.data);
  if (!insights.isError && figures.length === 0) return null;
  return (
    <section className="profile-insights" aria-label={t("settings.insights", "Insights")}>
      <h2>{t("settings.insights", "Insights")}</h2>
      {insights.isError ? (
        <p className="field-error" role="alert">{insights.error.message}</p>
      ) : (
        <dl className="profile-facts">
          {figures.map(([name, value]) => <Fragment key={name}><dt>{name}</dt><dd>{value}</dd></Fragment>)}
        </dl>
      )}
    </section>
  );
}
