import { useEffect, useRef, useState } from "react";
import { PlaceSearch } from "../Map/PlaceSearch";
import { usePlaceSearch } from "../Map/usePlaceSearch";
import { useTranslation } from "react-i18next";
import { FullScreen } from "../../components/FullScreen";
import { savedLocations, type SavedLocation } from "../../data/savedLocations";
import { encodeGeohash } from "../../lib/geohash";
import { accuracyKm, devicePosition, PositionError, tooRough, type PositionErrorKind } from "../../state/devicePosition";
import { pageGeocoder, type Place } from "../../state/geocoding";
import { usePreferences } from "../../state/PreferencesProvider";
import { useSessionStatus } from "../../state/SessionProvider";
import { readExplore, writeExplore } from "./useBrowseGrid";
import { MapPicker } from "../Map/MapPicker";

// The location sheet: set the member's own location (a place search, a saved
// place, the device's position, a point on the map) or explore another place for a while.

type Tab = "set" | "explore";

const POSITION_ERRORS: Record<PositionErrorKind, { key: string; text: string }> = {
  denied: { key: "browse_location.error_denied", text: "Location access is off for this app. Enable it in your device's system settings, then try again." },
  timeout: { key: "browse_location.error_timeout", text: "Location request timed out. Move somewhere with a clearer GPS or network signal and try again." },
  network: { key: "browse_location.error_network", text: "Couldn't reach location services. Check your internet connection and try again." },
  unknown: { key: "browse_location.error_unknown", text: "Your location couldn't be determined. Make sure location services are turned on for this device." },
};

export function LocationSheet({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const prefs = usePreferences();
  const { userId } = useSessionStatus();
  const [tab, setTab] = useState<Tab>("set");
  const [query, setQuery] = useState("");
  const { results, failed } = usePlaceSearch(query);
  const [saved, setSaved] = useState<SavedLocation[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const picks = useRef(0);

  useEffect(() => {
    void savedLocations().list().then(setSaved);
  }, []);

  const pick = async (lat: number, lon: number, fallbackName: string | null) => {
    const mine = ++picks.current;
    const geohash = encodeGeohash(lat, lon);
    setMessage(null);
    if (tab === "explore") {
      writeExplore(userId, { geohash, label: t("browse_location.lat_lon", "Lat {{lat}}, Lon {{lon}}", { lat: lat.toFixed(4), lon: lon.toFixed(4) }) });
      onClose();
      const name = await pageGeocoder().nameOf(geohash);
      // A newer pick meanwhile keeps its own label.
      if (mine === picks.current && name.label) writeExplore(userId, { geohash, label: name.label });
      return;
    }
    setBusy(true);
    const name = await pageGeocoder().nameOf(geohash);
    setBusy(false);
    if (mine !== picks.current) return;
    await prefs.setPreferences({ geohash, locationName: name.label ?? fallbackName ?? t("browse_location.current_location", "Current location"), useAutoLocation: false });
    writeExplore(userId, null);
    onClose();
  };

  const useDevice = async () => {
    setMessage(null);
    setBusy(true);
    try {
      const position = await devicePosition();
      if (tooRough(position)) {
        setMessage(t("browse_location.too_rough",
          "Your device can only roughly estimate your location (±{{km}} km), that's too far off to use. Search for your location or tap it on the map.",
          { km: accuracyKm(position) }));
        return;
      }
      await pick(position.lat, position.lon, t("browse_location.current_location", "Current location"));
    } catch (error) {
      const kind = error instanceof PositionError ? error.kind : "unknown";
      setMessage(t(POSITION_ERRORS[kind].key, POSITION_ERRORS[kind].text));
    } finally {
      setBusy(false);
    }
  };

  const save = async (place: Place) => {
    setSaved(await savedLocations().add(place.name.split(",")[0], encodeGeohash(place.lat, place.lon), place.lat, place.lon));
  };

  return (
    <FullScreen title={t("browse_location.title", "Location")} onClose={onClose}>
      <div className="sheet-body">
        <div className="tabs" role="tablist">
          {(["set", "explore"] as const).map((name) => (
            <button key={name} type="button" role="tab" aria-selected={tab === name} className={tab === name ? "btn" : "btn secondary"} onClick={() => setTab(name)}>
              {name === "set" ? t("browse_location.tab_set", "My location") : t("browse_location.tab_explore", "Explore")}
            </button>
          ))}
        </div>
        {prefs.locationName && tab === "set" && <p className="muted">{t("browse_location.now", "Now: {{name}}", { name: prefs.locationName })}</p>}
        <PlaceSearch query={query} onQuery={setQuery} failed={failed} results={results} disabled={busy}
          onChoose={(place) => void pick(place.lat, place.lon, place.name.split(",")[0])}
          actions={(place) => (
            <button className="btn ghost" type="button" aria-label={t("browse_location.save_place", "Save {{name}}", { name: place.name })} onClick={() => void save(place)}>
              {t("browse_location.save", "Save")}
            </button>
          )} />
        {tab === "set" && (
          <>
            <button className="btn secondary" type="button" disabled={busy} onClick={() => void useDevice()}>
              {t("browse_location.use_current", "Use current location")}
            </button>
            <label className="check">
              <input type="checkbox" checked={prefs.useAutoLocation} onChange={(e) => void prefs.setPreferences({ useAutoLocation: e.target.checked })} />
              {t("browse_location.auto", "Update my location automatically")}
            </label>
          </>
        )}
        {tab === "explore" && readExplore(userId) && (
          <button className="btn secondary" type="button" onClick={() => {
            writeExplore(userId, null);
            onClose();
          }}>
            {t("browse_location.stop_exploring", "Back to my location")}
          </button>
        )}
        {message && <p className="field-error" role="alert">{message}</p>}
        <MapPicker geohash={tab === "explore" ? readExplore(userId)?.geohash ?? prefs.geohash : prefs.geohash} disabled={busy}
          onChoose={(lat, lon) => void pick(lat, lon, null)} />
        {saved.length > 0 && (
          <ul className="list" aria-label={t("browse_location.saved", "Saved places")}>
            {saved.map((place) => (
              <li key={place.id} className="row">
                <button className="row-main" type="button" disabled={busy} onClick={() => void pick(place.lat, place.lon, place.name)}>{place.name}</button>
                <button className="btn ghost" type="button" aria-label={t("browse_location.delete_place", "Delete {{name}}", { name: place.name })}
                  onClick={() => void savedLocations().remove(place.id).then(setSaved)}>
                  ✕
                </button>
              </li>
            ))}
          </ul>
        )}
        <button className="btn ghost" type="button" onClick={onClose}>{t("common.close", "Close")}</button>
      </div>
    </FullScreen>
  );
}
