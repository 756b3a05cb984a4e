import { useTranslation } from "react-i18next";
import { useSettingsQuery } from "../../api/queries";
import type { MySettings } from "../../api/serviceApi";
import { useConsent } from "../Settings/useConsent";
import { useSettingsChange } from "../Settings/useSettingsChange";

// The map's first-time introduction: members choose there whether they show
// on the map. Either answer marks the map as introduced (`map.onboarded`).

export function mapIntroDue(settings: MySettings | undefined): boolean {
  return settings !== undefined && settings.map?.onboarded !== true;
}

export function MapIntro() {
  const settings = useSettingsQuery();
  return mapIntroDue(settings.data) ? <DueMapIntro /> : null;
}

function DueMapIntro() {
  const change = useSettingsChange();
  const consent = useConsent("MAP_VISIBILITY");
  const answer = async (showOnMap: boolean) => {
    // Showing on the map needs the member's consent; without it nothing changes.
    if (showOnMap && !consent.given && !(await consent.give())) return;
    await change({ map: showOnMap ? { onboarded: true, showOnMap: true } : { onboarded: true } });
  };
  return <MapIntroCard busy={consent.busy} onAnswer={(showOnMap) => void answer(showOnMap)} />;
}

export function MapIntroCard({ busy = false, onAnswer }: { busy?: boolean; onAnswer(showOnMap: boolean): void }) {
  const { t } = useTranslation();
  return (
    <section className="map-intro" role="dialog" aria-label={t("map_intro.title", "The map")}>
      <strong>{t("map_intro.title", "The map")}</strong>
      <p>{t("map_intro.body", "Members who choose to appear on the map are shown at a blurred position. Showing yourself means you agree that your blurred position is shown there. You can change both, and how much your position is blurred, in the privacy settings at any time.")}</p>
      <div className="row">
        <button type="button" className="btn" disabled={busy} onClick={() => onAnswer(true)}>{t("map_intro.show_me", "Show me on the map")}</button>
        <button type="button" className="btn ghost" onClick={() => onAnswer(false)}>{t("map_intro.not_now", "Not now")}</button>
      </div>
    </section>
  );
}
