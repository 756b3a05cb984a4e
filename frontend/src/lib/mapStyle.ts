// The map styles of the tile service and what the page changes in them: road
// names two zoom levels earlier, house numbers late and small, and in the dark
// theme the theme's own colours. Plus the heat-map request and layer rules.

import { mix, parseHex, toHex } from "./contrast";

/** Two hex colours mixed, `share` of the second; the first when either cannot be read. */
function blend(a: string, b: string, share: number): string {
  const x = parseHex(a);
  const y = parseHex(b);
  return x && y ? toHex(mix(x, y, share)) : a;
}

export const MAP_DEFAULT_VIEW = { center: [20, 0] as [number, number], zoom: 2 };
export const HEATMAP_MIN_ZOOM = 9;
export const HEATMAP_SPAN_DEGREES = 0.25;
export const EXPLORE_SPLIT_ZOOM = 10;

export function styleUrl(tileBase: string, dark: boolean): string {
  return `${tileBase}/gl/${dark ? "dark-matter-gl-style" : "voyager-gl-style"}/style.json`;
}

export interface StyleLayer {
  id: string;
  type: string;
  minzoom?: number;
  maxzoom?: number;
  layout?: Record<string, unknown>;
  paint?: Record<string, unknown>;
  [field: string]: unknown;
}

export interface MapStyle {
  layers: StyleLayer[];
  [field: string]: unknown;
}

/** The theme's colours the dark style is painted with. */
export interface ThemeColours {
  background: string;
  surface: string;
  surface2: string;
  text: string;
  textMuted: string;
  accent: string;
}

const isRoadName = (l: StyleLayer) => l.type === "symbol" && /road.*(name|label)|(name|label).*road|roadname/i.test(l.id);
const isHouseNumber = (l: StyleLayer) => /house.?num/i.test(l.id);

/** The colour a dark-style layer takes, by what its id says it draws; null leaves it. */
function darkColour(layer: StyleLayer, c: ThemeColours): { key: string; colour: string } | null {
  const id = layer.id.toLowerCase();
  const paintKey = layer.type === "background" ? "background-color" : layer.type === "fill" ? "fill-color" : layer.type === "line" ? "line-color" : layer.type === "symbol" ? "text-color" : null;
  if (!paintKey) return null;
  if (layer.type === "background") return { key: paintKey, colour: c.background };
  if (layer.type === "symbol") return { key: paintKey, colour: /road|street/.test(id) ? c.textMuted : c.text };
  if (/water|ocean|river|lake/.test(id)) return { key: paintKey, colour: c.surface };
  if (/park|wood|forest|grass|green/.test(id)) return { key: paintKey, colour: blend(c.surface2, "#1f3d2b", 0.2) };
  if (/building/.test(id)) return { key: paintKey, colour: c.surface2 };
  if (/land|earth/.test(id)) return { key: paintKey, colour: c.background };
  if (/motorway|highway|trunk/.test(id)) return { key: paintKey, colour: c.textMuted };
  if (/primary|secondary/.test(id)) return { key: paintKey, colour: c.surface2 };
  if (/road|street|path|minor|tertiary/.test(id)) return { key: paintKey, colour: c.surface };
  return null;
}

/** The style as the page shows it; the given style is left as it was. */
export function adjustStyle(style: MapStyle, dark: boolean, colours: ThemeColours): MapStyle {
  const layers = style.layers.map((layer) => {
    const next: StyleLayer = { ...layer, layout: { ...(layer.layout ?? {}) }, paint: { ...(layer.paint ?? {}) } };
    if (isRoadName(layer)) {
      next.minzoom = Math.max(0, (layer.minzoom ?? 0) - 2);
      next.layout!.visibility = "visible";
    }
    if (isHouseNumber(layer)) {
      next.minzoom = 16;
      next.layout!["text-size"] = 11;
    }
    if (dark) {
      const colour = darkColour(layer, colours);
      if (colour) next.paint![colour.key] = colour.colour;
    }
    return next;
  });
  return { ...style, layers };
}

/** The heat-map question for a view: its centre rounded to 0.1 degree, or null below zoom 9. */
export function heatmapQuery(center: { lat: number; lon: number }, zoom: number): { lat: number; lon: number; spanDegrees: number } | null {
  if (zoom < HEATMAP_MIN_ZOOM) return null;
  const round = (v: number) => Math.round(v * 10) / 10;
  return { lat: round(center.lat), lon: round(center.lon), spanDegrees: HEATMAP_SPAN_DEGREES };
}

/** The heat-map layer: intensity by zoom, radius doubling per zoom from 13, colours towards the accent. */
export function heatmapLayer(accent: string, source: string): StyleLayer {
  return {
    id: "profiles-heatmap",
    type: "heatmap",
    source,
    paint: {
      "heatmap-weight": ["interpolate", ["linear"], ["get", "intensity"], 0, 0, 5, 1],
      "heatmap-intensity": ["interpolate", ["linear"], ["zoom"], 9, 0.6, 15, 1.4],
      "heatmap-radius": ["interpolate", ["exponential", 2], ["zoom"], 9, 4, 13, 60, 17, 960],
      "heatmap-opacity": ["interpolate", ["linear"], ["zoom"], 8, 0, 9.5, 0.75],
      "heatmap-color": ["interpolate", ["linear"], ["heatmap-density"], 0, "rgba(0,0,0,0)", 0.5, accent, 1, blend(accent, "#ffffff", 0.6)],
    },
  };
}

/** The first label layer, which the heat map goes below. */
export function firstLabelLayer(style: MapStyle): string | undefined {
  return style.layers.find((l) => l.type === "symbol")?.id;
}

/** The explore places shown at a zoom: cities with neighbourhoods only below the split, neighbourhoods from it. */
export function visiblePlaces<P extends { id: string; kind: string; cityId?: string | null }>(places: P[], zoom: number): P[] {
  const withParts = new Set(places.filter((p) => p.kind !== "city" && p.cityId).map((p) => String(p.cityId)));
  return places.filter((p) => (p.kind === "city" ? !withParts.has(p.id) || zoom < EXPLORE_SPLIT_ZOOM : zoom >= EXPLORE_SPLIT_ZOOM));
}
