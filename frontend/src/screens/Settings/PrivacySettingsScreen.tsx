import { useEffect, useRef, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { useSettingsQuery } from "../../api/queries";
import { showToast } from "../../app/toasts";
import { ScreenFrame } from "../../components/FullScreen";
import { accountApi, serviceApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { useAdConsent } from "../../state/adConsent";
import { privacySync } from "../../state/privacySync";
import { SelectRow, SwitchRow } from "./components/SettingRows";
import { useConsent } from "./useConsent";
import { useSettingsChange } from "./useSettingsChange";

// Read receipts, profile views, incognito mode, who may write first, how
// the member shows on the map, and the consents for health details on the
// profile and for being shown on the map, and personalised ads.

export const FUZZ_DEFAULT = 300;
export const FUZZ_STEPS = Array.from({ length: 31 }, (_, i) => i * 50);
const PHOTO_REQUIREMENTS = ["off", "photo", "face"] as const;

/** A stored blur radius on the 50 m grid from 0 to 1500; 300 when unset. */
export function fuzzRadius(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return FUZZ_DEFAULT;
  return Math.min(1500, Math.max(0, Math.round(value / 50) * 50));
}

function useIncognito(serviceValue: boolean | undefined) {
  const { t } = useTranslation();
  const privacy = privacySync();
  const record = useSyncExternalStore(privacy.record.subscribe, privacy.record.get);
  const checked = useRef(false);
  const refused = () => showToast(t("settings_privacy.incognito_unavailable", "Incognito mode isn't available for your account."));

  const send = async (on: boolean) => {
    try {
      await serviceApi().updateMySettings({ privacy: { incognito: on } });
    } catch (error) {
      logger.warn("[privacy] sending incognito mode failed", error);
      if (on) {
        await privacy.change({ incognitoMode: false });
        refused();
      }
    }
  };
  // The device's choice leads: the service follows it once the screen opens.
  useEffect(() => {
    if (checked.current || serviceValue === undefined) return;
    checked.current = true;
    if (serviceValue !== record.incognitoMode) void send(record.incognitoMode);
  }, [serviceValue, record.incognitoMode]);

  return {
    on: record.incognitoMode,
    set: async (on: boolean) => {
      await privacy.change({ incognitoMode: on });
      await send(on);
    },
  };
}

export function PrivacySettingsScreen() {
  const { t } = useTranslation();
  const settings = useSettingsQuery();
  const change = useSettingsChange();
  const privacy = privacySync();
  const record = useSyncExternalStore(privacy.record.subscribe, privacy.record.get);
  const s = settings.data;
  const incognito = useIncognito(s ? s.privacy?.incognito === true : undefined);
  const chat = (s?.chat ?? {}) as { photoRequirement?: string };
  const map = (s?.map ?? {}) as { showOnMap?: boolean; fuzzRadiusMeters?: number };
  const loaded = s !== undefined;
  const healthDetails = useConsent("PROFILE_HEALTH_DETAILS", () => accountApi().withdrawProfileHealth());
  const mapVisibility = useConsent("MAP_VISIBILITY", () => accountApi().withdrawMapVisibility());
  const ads = useAdConsent();
  const setAds = async (personalized: boolean) => {
    if (!(await ads.set(personalized))) showToast(t("settings_privacy.ads_save_failed", "Couldn't save your choice about ads. Please try again."));
  };
  return (
    <ScreenFrame title={t("settings.privacy", "Privacy")}>
      {settings.isError && <p className="field-error" role="alert">{t("settings.load_failed", "Failed to load profile")}</p>}
      <section className="list" aria-label={t("settings_privacy.receipts", "Read receipts")}>
        <SwitchRow label={t("settings_privacy.hide_receipts", "Hide read receipts")}
          hint={t("settings_privacy.hide_receipts_hint", "Others don't see when you've read their messages.")}
          checked={record.hideReadReceiptsGlobal} onChange={(v) => void privacy.change({ hideReadReceiptsGlobal: v })} />
        <SwitchRow label={t("settings_privacy.receipt_toggle", "Read-receipt switch in chats")}
          checked={record.showReadReceiptToggle} onChange={(v) => void privacy.change({ showReadReceiptToggle: v })} />
        <SwitchRow label={t("settings_privacy.record_views", "Record my profile views")}
          hint={t("settings_privacy.record_views_hint", "Profiles you open see that you viewed them.")}
          checked={record.recordProfileViews} onChange={(v) => void privacy.change({ recordProfileViews: v })} />
      </section>
      <section className="list" aria-label={t("settings_privacy.visibility", "Visibility")}>
        <SwitchRow label={t("settings_privacy.incognito", "Incognito mode")}
          hint={t("settings_privacy.incognito_hint", "No read receipts, no typing status, and you browse unseen.")}
          checked={incognito.on} onChange={(v) => void incognito.set(v)} />
        <SwitchRow label={t("settings_privacy.hide_explore", "Hide me from Explore")} disabled={!loaded}
          checked={s?.privacy?.hideFromExplore === true} onChange={(v) => void change({ privacy: { hideFromExplore: v } })} />
        <SelectRow label={t("settings_privacy.photo_requirement", "Who can message me first")} disabled={!loaded}
          value={(PHOTO_REQUIREMENTS as readonly string[]).includes(chat.photoRequirement ?? "") ? chat.photoRequirement as (typeof PHOTO_REQUIREMENTS)[number] : "off"}
          options={[
            { value: "off", label: t("settings_privacy.requirement_off", "Everyone") },
            { value: "photo", label: t("settings_privacy.requirement_photo", "Profiles with a photo") },
            { value: "face", label: t("settings_privacy.requirement_face", "Profiles that show their face") },
          ]}
          onChange={(v) => void change({ chat: { photoRequirement: v } })} />
      </section>
      <section className="list" aria-label={t("settings_privacy.map", "Map")}>
        <SwitchRow label={t("settings_privacy.show_on_map", "Show me on the map")} disabled={!loaded}
          checked={map.showOnMap === true} onChange={(v) => void change({ map: { showOnMap: v } })} />
        <SelectRow label={t("settings_privacy.fuzz", "Blur my position")} disabled={!loaded || map.showOnMap !== true}
          value={String(fuzzRadius(map.fuzzRadiusMeters))}
          options={FUZZ_STEPS.map((m) => ({ value: String(m), label: t("settings_privacy.fuzz_meters", "{{meters}} m", { meters: m }) }))}
          onChange={(v) => void change({ map: { fuzzRadiusMeters: Number(v) } })} />
      </section>
      <section className="list" aria-label={t("settings_privacy.consents", "Consents")}>
        <SwitchRow label={t("settings_privacy.consent_health_details", "Health details on my profile")}
          hint={t("settings_privacy.consent_health_details_hint", "You agree that the health details you enter on your profile are shown to others.")}
          disabled={!healthDetails.loaded || healthDetails.busy} checked={healthDetails.given}
          onChange={(v) => void (v ? healthDetails.give() : healthDetails.withdraw())} />
        <SwitchRow label={t("settings_privacy.consent_map", "Map visibility")}
          hint={t("settings_privacy.consent_map_hint", "You agree that your blurred position is shown on the map.")}
          disabled={!mapVisibility.loaded || mapVisibility.busy} checked={mapVisibility.given}
          onChange={(v) => void (v ? mapVisibility.give() : mapVisibility.withdraw())} />
      </section>
      <section className="list" aria-label={t("settings_privacy.ads", "Ads")}>
        <SwitchRow label={t("ads.consent_title", "Personalised ads")}
          hint={t("settings_privacy.ads_hint", "Ads are picked from what you do here. Off, you still see ads, just not chosen for you.")}
          disabled={!ads.loaded} checked={ads.personalized === true} onChange={(v) => void setAds(v)} />
      </section>
    </ScreenFrame>
  );
}
