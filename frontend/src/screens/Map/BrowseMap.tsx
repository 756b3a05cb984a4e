import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import type { BrowseCard } from "../../api/profileApi";
import type { HeatCell } from "../../api/rightNowApi";
import { heatmapQuery, visiblePlaces } from "../../lib/mapStyle";
import { rightNowApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { MapIntro } from "./MapIntro";
import { MapView, type MapPin } from "./MapView";

// Browse as a map: where members are (a heat map from zoom 9 on) and the
// places worth exploring, cities zoomed out and their neighbourhoods in;
// the grid's cards that carry a map position stand there as pins.

const HEAT_STALE_MS = 10 * 60_000;

/** Only cards with a map position are drawn. */
export function profilePins(cards: BrowseCard[], noName: string): MapPin[] {
  return cards.flatMap((card) => card.mapPosition
    ? [{ id: card.id, lat: card.mapPosition.lat, lon: card.mapPosition.lon, label: card.displayName ?? noName, kind: "profile" as const }]
    : []);
}

export function BrowseMap({ center, cards }: { center: { lat: number; lon: number } | null; cards: BrowseCard[] }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const client = useQueryClient();
  const [view, setView] = useState<{ lat: number; lon: number; zoom: number } | null>(null);
  const [cells, setCells] = useState<Map<string, HeatCell>>(new Map());
  const places = useQuery({ queryKey: ["explore-places"], queryFn: () => rightNowApi().getExplorePlaces(), staleTime: Infinity, retry: 1 });

  const onMove = (next: { lat: number; lon: number; zoom: number }) => {
    setView(next);
    const query = heatmapQuery(next, next.zoom);
    if (!query) return;
    void client.fetchQuery({
      queryKey: ["profiles-heatmap", query.lat, query.lon], queryFn: () => rightNowApi().getExploreHeatmap(query), staleTime: HEAT_STALE_MS, retry: false,
    }).then((received) => setCells((old) => {
      const all = new Map(old);
      for (const cell of received) all.set(`${cell.lat},${cell.lon}`, cell);
      return all;
    }), (error) => logger.warn("[map] the heat map failed", error));
  };

  const noName = t("browse_page.no_name", "No name");
  const pins = useMemo<MapPin[]>(() => [
    ...visiblePlaces(places.data ?? [], view?.zoom ?? 0).map((p): MapPin => ({
      id: p.id, lat: p.lat, lon: p.lon, kind: "place",
      label: `${p.kind === "city" ? p.decoration || "📍" : "🏳️‍🌈"} ${p.name}`,
    })),
    ...profilePins(cards, noName),
  ], [places.data, view?.zoom, cards, noName]);
  const heat = useMemo(() => [...cells.values()], [cells]);
  return (
    <>
      <MapIntro />
      <MapView label={t("browse_page.map", "Profiles on the map")} center={center} zoom={center ? 11 : undefined} pins={pins} heat={heat} onMove={onMove}
        onPinOpen={(pin) => pin.kind === "profile" && navigate(`/profile/${pin.id}`)} />
    </>
  );
}
