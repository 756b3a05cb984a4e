import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { decodeGeohash } from "../../lib/geohash";
import { MapView } from "./MapView";

// A point chosen on the map: a click or a dragged pin picks it, the button
// takes it.

export function MapPicker({ geohash, zoom = 11, onChoose, disabled }: { geohash: string | null; zoom?: number; onChoose(lat: number, lon: number): void; disabled?: boolean }) {
  const { t } = useTranslation();
  const start = useMemo(() => {
    if (!geohash) return null;
    const cell = decodeGeohash(geohash);
    return { lat: cell.latitude, lon: cell.longitude };
  }, [geohash]);
  const [point, setPoint] = useState(start);
  // The renderer loads only once the member asks for the map.
  const [open, setOpen] = useState(false);
  const pins = useMemo(() => (point ? [{ id: "pick", lat: point.lat, lon: point.lon, label: t("map.picked", "Chosen place"), kind: "selected" as const }] : []), [point, t]);
  if (!open) return <button className="btn secondary" type="button" onClick={() => setOpen(true)}>{t("map.open_picker", "Pick on the map")}</button>;
  return (
    <div className="map-picker">
      <MapView label={t("map.picker", "Pick a place on the map")} center={start} zoom={start ? zoom : undefined} pins={pins} onPick={setPoint} />
      <button className="btn secondary" type="button" disabled={disabled || !point} onClick={() => point && onChoose(point.lat, point.lon)}>
        {t("map.use_place", "Use this place")}
      </button>
    </div>
  );
}
