import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { showToast } from "../../app/toasts";
import { ScreenFrame } from "../../components/FullScreen";
import { insightFigures } from "../../lib/insights";
import { accountApi } from "../../native/useNativeBridge";
import { useSessionStatus } from "../../state/SessionProvider";
import { SwitchRow } from "./components/SettingRows";
import { useConsent } from "./useConsent";

// Statistics the service works out from the member's one-to-one chats, after
// the member agreed to it.

export const INSIGHTS_CONSENT = "PROFILE_INSIGHTS";
export const ownInsightsKey = (user: string) => ["own-insights", user] as const;

export function InsightsSettingsScreen() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const user = userId ?? "";
  const client = useQueryClient();
  const consent = useConsent(INSIGHTS_CONSENT);
  const consented = consent.given;
  const insights = useQuery({ queryKey: ownInsightsKey(user), queryFn: async () => (await accountApi().getOwnInsights()) ?? {}, enabled: consented, staleTime: 300_000 });
  const agree = async () => {
    if (await consent.give()) client.removeQueries({ queryKey: ownInsightsKey(user) });
  };
  const setShown = async (show: boolean) => {
    const before = insights.data;
    client.setQueryData(ownInsightsKey(user), { ...(before ?? {}), showToOthers: show });
    try {
      await accountApi().setInsightsShownToOthers(show);
    } catch (error) {
      client.setQueryData(ownInsightsKey(user), before);
      showToast(error instanceof Error ? error.message : t("common.try_again_failed", "That didn't work. Please try again."));
    }
  };
  const figures = insightFigures(insights.data);
  return (
    <ScreenFrame title={t("settings.insights", "Insights")}>
      {!consented ? (
        <section className="list">
          <p>{t("settings_insights.explain", "Insights are worked out from your one-to-one chats, such as how quickly you reply. Only you see them unless you choose to show them.")}</p>
          <button className="btn" type="button" disabled={consent.busy} onClick={() => void agree()}>{t("settings_insights.agree", "Turn on insights")}</button>
        </section>
      ) : (
        <section className="list" aria-label={t("settings.insights", "Insights")}>
          {insights.isError && <p className="field-error" role="alert">{t("common.try_again_failed", "That didn't work. Please try again.")}</p>}
          {insights.isSuccess && figures.length === 0 && <p className="screen-empty">{t("settings_insights.none", "Not enough chats yet to work anything out.")}</p>}
          {figures.length > 0 && (
            <dl className="info-rows">
              {figures.map(([name, value]) => <div key={name} className="row"><dt>{name}</dt><dd>{value}</dd></div>)}
            </dl>
          )}
          <SwitchRow label={t("settings_insights.show_others", "Show my insights on my profile")} disabled={!insights.isSuccess}
            checked={insights.data?.showToOthers === true} onChange={(v) => void setShown(v)} />
        </section>
      )}
    </ScreenFrame>
  );
}
