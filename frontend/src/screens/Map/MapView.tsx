import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Map as MapLibreMap, Marker } from "maplibre-gl";
import "maplibre-gl/dist/maplibre-gl.css";
import { adjustStyle, heatmapLayer, firstLabelLayer, MAP_DEFAULT_VIEW, styleUrl, type MapStyle, type ThemeColours } from "../../lib/mapStyle";
import { outsideGet } from "../../native/outsideFetch";
import { serverConfig } from "../../state/serverConfig";
import { logger } from "../../state/logger";

// A map on the tile service's style, the renderer loaded on first use: zoom
// buttons without compass, no attribution, a click picks a point, pins as
// page elements (so they can be named and tested), and an optional heat map.

export interface MapPin {
  id: string;
  lat: number;
  lon: number;
  label: string;
  kind: "post" | "spot" | "place" | "selected" | "profile";
}

export interface MapViewProps {
  center?: { lat: number; lon: number } | null;
  zoom?: number;
  pins?: MapPin[];
  onPick?(point: { lat: number; lon: number }): void;
  onMove?(view: { lat: number; lon: number; zoom: number }): void;
  /** A pin was clicked. */
  onPinOpen?(pin: MapPin): void;
  /** Heat-map cells {lat, lon, intensity}. */
  heat?: { lat: number; lon: number; intensity: number }[];
  label: string;
}

type MapLibre = typeof import("maplibre-gl");
let loading: Promise<MapLibre> | null = null;

/** The renderer, once per page; its worker comes from the page's own files. */
function loadRenderer(): Promise<MapLibre> {
  loading ??= Promise.all([import("maplibre-gl"), import("maplibre-gl/dist/maplibre-gl-worker.mjs?url")]).then(([lib, worker]) => {
    lib.setWorkerUrl(worker.default);
    return lib;
  });
  loading.catch(() => (loading = null));
  return loading;
}

function themeColours(): ThemeColours {
  const css = getComputedStyle(document.documentElement);
  const v = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
  return {
    background: v("--bg", "#0b0b0d"), surface: v("--surface", "#16161a"), surface2: v("--surface-2", "#202026"),
    text: v("--text", "#f4f4f5"), textMuted: v("--text-muted", "#a1a1aa"), accent: v("--accent", "#7c3aed"),
  };
}

const isDark = () => document.documentElement.dataset.scheme !== "light";

async function loadStyle(dark: boolean): Promise<MapStyle> {
  const answer = await outsideGet(styleUrl(serverConfig.get().outside.mapTiles, dark), {});
  if (answer.status < 200 || answer.status > 299) throw new Error(`map style: ${answer.status}`);
  return adjustStyle(answer.json() as MapStyle, dark, themeColours());
}

const HEAT_SOURCE = "profiles-heat";

function heatData(cells: MapViewProps["heat"]) {
  return {
    type: "FeatureCollection" as const,
    features: (cells ?? []).map((c) => ({ type: "Feature" as const, properties: { intensity: c.intensity }, geometry: { type: "Point" as const, coordinates: [c.lon, c.lat] } })),
  };
}

export function MapView({ center, zoom, pins = [], onPick, onMove, onPinOpen, heat, label }: MapViewProps) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const map = useRef<MapLibreMap | null>(null);
  const lib = useRef<MapLibre | null>(null);
  const markers = useRef<Marker[]>([]);
  const handlers = useRef({ onPick, onMove, onPinOpen });
  handlers.current = { onPick, onMove, onPinOpen };
  const [failed, setFailed] = useState(false);
  const [ready, setReady] = useState(false);
  const [shownZoom, setShownZoom] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const [renderer, style] = await Promise.all([loadRenderer(), loadStyle(isDark())]);
        if (!live || !box.current) return;
        lib.current = renderer;
        const view = center ? { center: [center.lon, center.lat] as [number, number], zoom: zoom ?? 11 } : MAP_DEFAULT_VIEW;
        const instance = new renderer.Map({ container: box.current, style: style as never, ...view, attributionControl: false, scrollZoom: true });
        instance.addControl(new renderer.NavigationControl({ showCompass: false }), "top-right");
        instance.on("click", (e) => handlers.current.onPick?.({ lat: e.lngLat.lat, lon: e.lngLat.lng }));
        instance.on("moveend", () => {
          setShownZoom(instance.getZoom());
          const c = instance.getCenter();
          handlers.current.onMove?.({ lat: c.lat, lon: c.lng, zoom: instance.getZoom() });
        });
        instance.on("load", () => {
          instance.addSource(HEAT_SOURCE, { type: "geojson", data: heatData([]) });
          instance.addLayer(heatmapLayer(themeColours().accent, HEAT_SOURCE) as never, firstLabelLayer(style));
          setReady(true);
          setShownZoom(instance.getZoom());
          const c = instance.getCenter();
          handlers.current.onMove?.({ lat: c.lat, lon: c.lng, zoom: instance.getZoom() });
        });
        instance.on("error", (e) => logger.warn("[map] renderer error", e.error));
        map.current = instance;
      } catch (error) {
        logger.warn("[map] the map failed to load", error);
        if (live) setFailed(true);
      }
    })();
    return () => {
      live = false;
      map.current?.remove();
      map.current = null;
    };
    // The map is made once; later centres move it (below).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const instance = map.current;
    if (!instance || !center) return;
    instance.jumpTo({ center: [center.lon, center.lat] });
  }, [center?.lat, center?.lon]);

  useEffect(() => {
    const renderer = lib.current;
    const instance = map.current;
    if (!renderer || !instance) return;
    for (const m of markers.current) m.remove();
    markers.current = pins.map((pin) => {
      const element = document.createElement("div");
      element.className = `map-pin map-pin-${pin.kind}`;
      element.dataset.pin = `${pin.kind}-${pin.id}`;
      element.title = pin.label;
      if (pin.kind === "place") element.textContent = pin.label;
      element.setAttribute("aria-label", pin.label);
      element.setAttribute("role", "img");
      element.addEventListener("click", (event) => {
        if (!handlers.current.onPinOpen) return;
        // The map's own click would pick a point under the pin.
        event.stopPropagation();
        handlers.current.onPinOpen(pin);
      });
      const marker = new renderer.Marker({ element, draggable: pin.kind === "selected" }).setLngLat([pin.lon, pin.lat]);
      marker.on("dragend", () => {
        const at = marker.getLngLat();
        handlers.current.onPick?.({ lat: at.lat, lon: at.lng });
      });
      return marker.addTo(instance);
    });
  }, [pins, ready]);

  useEffect(() => {
    const source = map.current?.getSource(HEAT_SOURCE) as { setData?(d: unknown): void } | undefined;
    source?.setData?.(heatData(heat));
  }, [heat, ready]);

  if (failed) return <p className="field-error" role="alert">{t("map.failed", "Map picker failed to load on this device. Use location search or current location.")}</p>;
  return <div ref={box} className="map-view" role="region" aria-label={label} data-ready={ready}
    data-zoom={shownZoom === null ? undefined : shownZoom.toFixed(2)} />;
}
