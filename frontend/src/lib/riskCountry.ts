import { decodeGeohash } from "./geohash";

// Which listed country a point lies in, or within 3 km of: the lookup behind
// the safety warning. Rings are flat lists of longitude, latitude pairs.

export type Outlines = Readonly<Record<string, readonly (readonly number[])[]>>;

const MARGIN_KM = 3;
const MARGIN_DEGREES = MARGIN_KM / 50;
const KM_PER_DEGREE_LON_AT_EQUATOR = 111.32;
const KM_PER_DEGREE_LAT = 110.57;

interface Box {
  minLon: number;
  maxLon: number;
  minLat: number;
  maxLat: number;
}

function boxOf(ring: readonly number[]): Box {
  const box = { minLon: Infinity, maxLon: -Infinity, minLat: Infinity, maxLat: -Infinity };
  for (let i = 0; i + 1 < ring.length; i += 2) {
    box.minLon = Math.min(box.minLon, ring[i]);
    box.maxLon = Math.max(box.maxLon, ring[i]);
    box.minLat = Math.min(box.minLat, ring[i + 1]);
    box.maxLat = Math.max(box.maxLat, ring[i + 1]);
  }
  return box;
}

/** Even-odd rule: edges crossing the horizontal line through the point, to its right. */
function inside(ring: readonly number[], lon: number, lat: number): boolean {
  let crossings = false;
  for (let i = 0, j = ring.length - 2; i + 1 < ring.length; j = i, i += 2) {
    const [x1, y1, x2, y2] = [ring[j], ring[j + 1], ring[i], ring[i + 1]];
    if (y1 > lat !== y2 > lat && lon < ((x2 - x1) * (lat - y1)) / (y2 - y1) + x1) crossings = !crossings;
  }
  return crossings;
}

/** Kilometres from the point to the ring, on a local flat projection around the point. */
export function distanceKm(ring: readonly number[], lon: number, lat: number): number {
  const kx = KM_PER_DEGREE_LON_AT_EQUATOR * Math.cos((lat * Math.PI) / 180);
  let best = Infinity;
  for (let i = 0; i + 3 < ring.length; i += 2) {
    const ax = (ring[i] - lon) * kx, ay = (ring[i + 1] - lat) * KM_PER_DEGREE_LAT;
    const bx = (ring[i + 2] - lon) * kx, by = (ring[i + 3] - lat) * KM_PER_DEGREE_LAT;
    const dx = bx - ax, dy = by - ay;
    const length = dx * dx + dy * dy;
    const t = length === 0 ? 0 : Math.max(0, Math.min(1, -(ax * dx + ay * dy) / length));
    best = Math.min(best, Math.hypot(ax + t * dx, ay + t * dy));
  }
  return best;
}

export class RiskCountryLookup {
  private boxes: Map<readonly number[], Box> | null = null;

  constructor(private readonly outlines: Outlines) {}

  /** The country the point is inside, else the first in table order within 3 km, else null. */
  countryAt(lat: number, lon: number): string | null {
    this.boxes ??= new Map(Object.values(this.outlines).flat().map((ring) => [ring, boxOf(ring)]));
    // A degree of longitude shrinks towards the poles: far north 0.06 degrees
    // is less than 3 km, so the box widens east and west to keep the margin.
    const lonMargin = Math.max(MARGIN_DEGREES, MARGIN_KM / (KM_PER_DEGREE_LON_AT_EQUATOR * Math.cos((lat * Math.PI) / 180)));
    let near: string | null = null;
    for (const [code, rings] of Object.entries(this.outlines)) {
      for (const ring of rings) {
        const box = this.boxes.get(ring)!;
        if (lon < box.minLon - lonMargin || lon > box.maxLon + lonMargin || lat < box.minLat - MARGIN_DEGREES || lat > box.maxLat + MARGIN_DEGREES) continue;
        if (inside(ring, lon, lat)) return code;
        if (near === null && distanceKm(ring, lon, lat) <= MARGIN_KM) near = code;
      }
    }
    return near;
  }

  countryForGeohash(geohash: string): string | null {
    try {
      const { latitude, longitude } = decodeGeohash(geohash);
      return this.countryAt(latitude, longitude);
    } catch {
      return null;
    }
  }
}
