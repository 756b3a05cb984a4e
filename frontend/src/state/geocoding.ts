import { decodeGeohash } from "../lib/geohash";
import { outsideGet, type OutsideGet } from "../native/outsideFetch";
import { logger } from "./logger";
import { serverConfig } from "./serverConfig";

// Place names from the geocoding service: the name of a geohash (reverse
// lookup) and the place search of the location sheet. A name found, or
// found to be empty, is kept for the life of the page; a failed lookup is
// not, so the next view asks again.

const HEADERS = { "User-Agent": "Mozilla/5.0 (compatible)" };
export const SEARCH_MIN_CHARS = 2;
export const SEARCH_DELAY_MS = 500;

export interface PlaceName {
  label: string | null;
  city: string | null;
  cityDistrictLabel: string | null;
}

export interface Place {
  name: string;
  lat: number;
  lon: number;
  countryCode: string | null;
}

const NO_NAME: PlaceName = { label: null, city: null, cityDistrictLabel: null };

type Address = Record<string, unknown>;

const first = (address: Address, keys: string[]) => {
  for (const key of keys) if (typeof address[key] === "string" && address[key]) return address[key] as string;
  return null;
};
const distinct = (items: (string | null)[]) => [...new Set(items.filter((i): i is string => !!i))];

/** The three names of one answer of the reverse lookup. */
export function placeNameOf(answer: unknown): PlaceName {
  const raw = (answer && typeof answer === "object" ? answer : {}) as { display_name?: unknown; address?: unknown };
  const display = typeof raw.display_name === "string" && raw.display_name ? raw.display_name : null;
  if (!raw.address || typeof raw.address !== "object") return { label: display, city: null, cityDistrictLabel: display };
  const address = raw.address as Address;
  const road = first(address, ["road"]);
  const house = first(address, ["house_number"]);
  const city = first(address, ["city", "town", "village", "municipality"]);
  const district = first(address, ["neighbourhood", "suburb", "borough", "city_district"]);
  const country = first(address, ["country"]);
  const street = road ? (house ? `${road} ${house}` : road) : null;
  const label = distinct([street, city, district]).join(", ") || country || display;
  const cityDistrictLabel = distinct([city, district]).join(", ") || country || display;
  return { label, city, cityDistrictLabel };
}

function placeOf(item: unknown): Place | null {
  const raw = (item ?? {}) as { display_name?: unknown; lat?: unknown; lon?: unknown; address?: { country_code?: unknown } };
  const lat = Number(raw.lat);
  const lon = Number(raw.lon);
  if (typeof raw.display_name !== "string" || !Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  const code = raw.address?.country_code;
  return { name: raw.display_name, lat, lon, countryCode: typeof code === "string" ? code.toUpperCase() : null };
}

export class Geocoder {
  private readonly names = new Map<string, Promise<PlaceName>>();

  constructor(private readonly base: () => string, private readonly get: OutsideGet = outsideGet) {}

  /** The names of a geohash's cell centre; one lookup per geohash at a time and, once answered, for good. */
  nameOf(geohash: string): Promise<PlaceName> {
    const known = this.names.get(geohash);
    if (known) return known;
    const lookup = this.lookup(geohash);
    this.names.set(geohash, lookup);
    lookup.catch(() => undefined);
    return lookup.then((name) => name, () => {
      if (this.names.get(geohash) === lookup) this.names.delete(geohash);
      return NO_NAME;
    });
  }

  private async lookup(geohash: string): Promise<PlaceName> {
    let point;
    try {
      point = decodeGeohash(geohash);
    } catch {
      return NO_NAME;
    }
    const url = `${this.base()}/reverse?format=json&zoom=18&lat=${point.latitude}&lon=${point.longitude}`;
    try {
      const answer = await this.get(url, HEADERS);
      if (answer.status < 200 || answer.status >= 300) throw new Error(`status ${answer.status}`);
      return placeNameOf(answer.json());
    } catch (error) {
      logger.warn("[geocoding] reverse lookup failed", error);
      throw error;
    }
  }

  /** Places for a query of at least two characters; an empty list for less. */
  async search(query: string, signal?: AbortSignal): Promise<Place[]> {
    const text = query.trim();
    if (text.length < SEARCH_MIN_CHARS) return [];
    const url = `${this.base()}/search?format=json&addressdetails=1&limit=6&q=${encodeURIComponent(text)}`;
    const answer = await this.get(url, HEADERS, signal);
    if (answer.status < 200 || answer.status >= 300) throw new Error(`status ${answer.status}`);
    const list = answer.json();
    return (Array.isArray(list) ? list : []).map(placeOf).filter((p): p is Place => p !== null);
  }
}

let geocoder: Geocoder | null = null;

export function pageGeocoder(): Geocoder {
  return (geocoder ??= new Geocoder(() => serverConfig.get().outside.geocoding));
}
