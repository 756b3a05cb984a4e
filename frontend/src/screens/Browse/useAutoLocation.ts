import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { AUTO_REFRESH_MS, autoLocate } from "../../state/autoLocation";
import { webViewPosition } from "../../state/devicePosition";
import { pageGeocoder } from "../../state/geocoding";
import { usePreferences } from "../../state/PreferencesProvider";

// The grid's automatic location, while the member has it switched on: at the
// grid's first load in a run, on every refresh, and every 5 minutes.

const NOTICE_MS = 8_000;
let askedThisRun = false;
let roughNoticeShown = false;

/** A new position changes the grid's place, which reloads the grid. */
export function useAutoLocation() {
  const { t } = useTranslation();
  const prefs = usePreferences();
  const [notice, setNotice] = useState<string | null>(null);
  const latest = useRef(prefs);
  latest.current = prefs;

  const update = useCallback(async () => {
    if (!latest.current.useAutoLocation || !("geolocation" in navigator)) return;
    const outcome = await autoLocate(webViewPosition);
    if (outcome.kind === "too-rough") {
      if (roughNoticeShown) return;
      roughNoticeShown = true;
      setNotice(t("browse_location.auto_too_rough",
        "Your device can only roughly estimate your location (±{{km}} km), so it wasn't updated. Set your location manually instead.", { km: outcome.km }));
      setTimeout(() => setNotice(null), NOTICE_MS);
      return;
    }
    if (outcome.kind !== "applied") return;
    await latest.current.setPreferences({ geohash: outcome.geohash });
    const name = await pageGeocoder().nameOf(outcome.geohash);
    if (name.label && latest.current.geohash === outcome.geohash) await latest.current.setPreferences({ locationName: name.label });
  }, [t]);

  useEffect(() => {
    if (!prefs.useAutoLocation) return;
    if (!askedThisRun) {
      askedThisRun = true;
      void update();
    }
    const timer = setInterval(() => void update(), AUTO_REFRESH_MS);
    return () => clearInterval(timer);
  }, [prefs.useAutoLocation, update]);

  return { notice, update };
}
