import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { FullScreen } from "../../components/FullScreen";
import { ACK_KEY, needsWarning, readAcknowledgements } from "../../lib/riskAcknowledgements";
import { readKey } from "../../lib/storage";
import { logger } from "../../state/logger";
import { usePreferences } from "../../state/PreferencesProvider";

// The safety warning: when the member's location lies in a country where
// same-sex relationships are criminalised or LGBTQ+ people are persecuted,
// once per country and again after 30 days. Mounted once by the shell.

export const PREVIEW_EVENT = "qv:show-lgbtq-risk-country";
const PREVIEW_COUNTRY = "EG";

type Lookup = (geohash: string) => string | null;
let loading: Promise<Lookup> | null = null;

function loadLookup(): Promise<Lookup> {
  loading ??= import("../../lib/riskCountryOutlines").then((m) => m.getLgbtqRiskCountryForGeohash);
  loading.catch(() => {
    loading = null;
  });
  return loading;
}

function countryName(code: string, language: string): string {
  for (const tags of [[language], ["en"]]) {
    try {
      const name = new Intl.DisplayNames(tags, { type: "region" }).of(code);
      if (name && name !== code) return name;
    } catch {
      // An unknown language: try the next.
    }
  }
  return code;
}

function acknowledge(code: string): void {
  try {
    const acks = readAcknowledgements(readKey(ACK_KEY));
    localStorage.setItem(ACK_KEY, JSON.stringify({ ...acks, [code]: Date.now() }));
  } catch (error) {
    logger.warn("[lgbtqRiskCountryWarning] failed to persist acknowledgement", error);
  }
}

export function StaySafeSheet() {
  const { t, i18n } = useTranslation();
  const { geohash } = usePreferences();
  const [shown, setShown] = useState<{ code: string; preview: boolean } | null>(null);

  useEffect(() => {
    if (!geohash) return;
    let live = true;
    loadLookup().then((lookup) => {
      const code = lookup(geohash);
      if (live && code && needsWarning(code, readAcknowledgements(readKey(ACK_KEY)), Date.now())) setShown({ code, preview: false });
    }, (error) => logger.warn("[lgbtqRiskCountryWarning] failed to load country outlines", error));
    return () => {
      live = false;
    };
  }, [geohash]);

  useEffect(() => {
    const preview = () => setShown({ code: PREVIEW_COUNTRY, preview: true });
    window.addEventListener(PREVIEW_EVENT, preview);
    return () => window.removeEventListener(PREVIEW_EVENT, preview);
  }, []);

  if (!shown) return null;
  const close = () => {
    if (!shown.preview) acknowledge(shown.code);
    setShown(null);
  };
  return (
    <FullScreen icon="⚠" title={t("lgbtq_risk_country.title", "Stay safe")} onClose={close}>
      <p>{t("lgbtq_risk_country.message", "Your location is in {{country}}. Same-sex relationships are criminalized there, or LGBTQ+ people are actively persecuted.",
        { country: countryName(shown.code, i18n.language) })}</p>
      <p className="warning-box">{t("lgbtq_risk_country.warning",
        "Police use fake profiles and taken-over accounts to set up meetings and arrests. Be careful before meeting anyone, and don't send anything that could reveal who you are.")}</p>
      <button className="btn" type="button" onClick={close}>{t("lgbtq_risk_country.understand", "I understand")}</button>
    </FullScreen>
  );
}
