import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import type { CruisingSpot, RightNowPost } from "../../api/rightNowApi";
import type { GeohashArea } from "../../lib/geohash";
import { MapView, type MapPin } from "./MapView";

// Now posts that share where they are, and cruising spots, as pins.

export function nowPins(posts: RightNowPost[], spots: CruisingSpot[]): MapPin[] {
  const pins: MapPin[] = [];
  for (const post of posts) {
    if (typeof post.lat === "number" && typeof post.lon === "number") {
      pins.push({ id: String(post.id), lat: post.lat, lon: post.lon, label: String(post.displayName ?? post.text ?? ""), kind: "post" });
    }
  }
  for (const spot of spots) pins.push({ id: spot.id, lat: spot.lat, lon: spot.lon, label: spot.name, kind: "spot" });
  return pins;
}

export function NowMap({ center, posts = [], spots = [] }: { center: GeohashArea; posts?: RightNowPost[]; spots?: CruisingSpot[] }) {
  const { t } = useTranslation();
  const pins = useMemo(() => nowPins(posts, spots), [posts, spots]);
  return <MapView label={t("right_now.map", "Map")} center={{ lat: center.latitude, lon: center.longitude }} zoom={14} pins={pins} />;
}
