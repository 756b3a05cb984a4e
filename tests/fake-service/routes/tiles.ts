// The map tile service's two styles (origin + "/_outside/tiles/gl/..."),
// made here so maps draw without the outside world: a background, water, a
// land mass, parks and buildings, and a grid of roads of three kinds, all as
// GeoJSON inside the style, so no tiles, glyphs or sprites are fetched. The
// layer ids are those the page's recolouring reads.

import { json, ProblemError, type Router } from '../router.ts';

type Position = [number, number];

const square = (lon: number, lat: number, half: number): Position[][] =>
  [[[lon - half, lat - half], [lon + half, lat - half], [lon + half, lat + half], [lon - half, lat + half], [lon - half, lat - half]]];

function collection(features: { geometry: unknown; properties?: Record<string, unknown> }[]) {
  return { type: 'geojson', data: { type: 'FeatureCollection', features: features.map((f) => ({ type: 'Feature', properties: f.properties ?? {}, geometry: f.geometry })) } };
}

function roads(step: number, kind: string) {
  const lines: { geometry: unknown; properties: Record<string, unknown> }[] = [];
  for (let lon = -180; lon <= 180; lon += step) lines.push({ geometry: { type: 'LineString', coordinates: [[lon, -85], [lon, 85]] }, properties: { kind } });
  for (let lat = -80; lat <= 80; lat += step) lines.push({ geometry: { type: 'LineString', coordinates: [[-180, lat], [180, lat]] }, properties: { kind } });
  return lines;
}

export function mapStyle(dark: boolean): Record<string, unknown> {
  const land = dark ? '#1c1c1c' : '#f2efe9';
  return {
    version: 8,
    name: dark ? 'Fake dark' : 'Fake light',
    sources: {
      water: collection([{ geometry: { type: 'Polygon', coordinates: square(-30, 0, 25) } }, { geometry: { type: 'Polygon', coordinates: square(160, 0, 20) } }]),
      land: collection([{ geometry: { type: 'Polygon', coordinates: square(20, 20, 60) } }]),
      parks: collection([[13.4, 52.5], [2.35, 48.86], [-0.12, 51.5], [-74, 40.7]].map(([lon, lat]) => ({ geometry: { type: 'Polygon', coordinates: square(lon, lat, 0.01) } }))),
      buildings: collection([[13.41, 52.52], [2.36, 48.85]].map(([lon, lat]) => ({ geometry: { type: 'Polygon', coordinates: square(lon, lat, 0.002) } }))),
      roads: collection([...roads(10, 'motorway'), ...roads(2, 'primary')]),
    },
    layers: [
      { id: 'background', type: 'background', paint: { 'background-color': dark ? '#0e0e0e' : '#fafaf8' } },
      { id: 'landcover', type: 'fill', source: 'land', paint: { 'fill-color': land } },
      { id: 'water', type: 'fill', source: 'water', paint: { 'fill-color': dark ? '#2b2b2b' : '#aad3df' } },
      { id: 'park', type: 'fill', source: 'parks', paint: { 'fill-color': dark ? '#202820' : '#c8facc' } },
      { id: 'building', type: 'fill', source: 'buildings', minzoom: 13, paint: { 'fill-color': dark ? '#262626' : '#e0dcd6' } },
      { id: 'road_primary', type: 'line', source: 'roads', filter: ['==', ['get', 'kind'], 'primary'], paint: { 'line-color': dark ? '#333' : '#fff', 'line-width': 1 } },
      { id: 'road_motorway', type: 'line', source: 'roads', filter: ['==', ['get', 'kind'], 'motorway'], paint: { 'line-color': dark ? '#444' : '#f9b29c', 'line-width': 2 } },
    ],
  };
}

export function register(router: Router): void {
  router.on('GET', '/_outside/tiles/gl/:style/style.json', (_ctx, { style }) => {
    if (style !== 'voyager-gl-style' && style !== 'dark-matter-gl-style') throw new ProblemError(404, 'not_found', 'No such style');
    return json(200, mapStyle(style === 'dark-matter-gl-style'), { 'access-control-allow-origin': '*' });
  });
}
