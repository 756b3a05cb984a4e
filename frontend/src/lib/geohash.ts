// Geohash text: alternating longitude and latitude bisection, 5 bits a character.

const ALPHABET = "0123456789bcdefghjkmnpqrstuvwxyz";
export const GEOHASH_LENGTH = 12;

export function encodeGeohash(latitude: number, longitude: number, length = GEOHASH_LENGTH): string {
  const lat = [-90, 90];
  const lon = [-180, 180];
  let out = "";
  let bits = 0;
  let value = 0;
  let even = true;
  while (out.length < length) {
    const range = even ? lon : lat;
    const coordinate = even ? longitude : latitude;
    const mid = (range[0] + range[1]) / 2;
    value <<= 1;
    if (coordinate >= mid) {
      value |= 1;
      range[0] = mid;
    } else range[1] = mid;
    even = !even;
    if (++bits === 5) {
      out += ALPHABET[value];
      bits = 0;
      value = 0;
    }
  }
  return out;
}

export interface GeohashArea {
  latitude: number;
  longitude: number;
  latitudeError: number;
  longitudeError: number;
}

export function decodeGeohash(hash: string): GeohashArea {
  const lat = [-90, 90];
  const lon = [-180, 180];
  let even = true;
  for (const char of hash.toLowerCase()) {
    const value = ALPHABET.indexOf(char);
    if (value < 0) throw new Error("Invalid geohash");
    for (let bit = 4; bit >= 0; bit--) {
      const range = even ? lon : lat;
      const mid = (range[0] + range[1]) / 2;
      if ((value >> bit) & 1) range[0] = mid;
      else range[1] = mid;
      even = !even;
    }
  }
  return {
    latitude: (lat[0] + lat[1]) / 2,
    longitude: (lon[0] + lon[1]) / 2,
    latitudeError: (lat[1] - lat[0]) / 2,
    longitudeError: (lon[1] - lon[0]) / 2,
  };
}

export function isGeohash(value: unknown): value is string {
  return typeof value === "string" && value.length === GEOHASH_LENGTH && [...value].every((c) => ALPHABET.includes(c));
}
