import type { Units } from "./distance";

// Height and weight in the member's units: centimetres in "world" units,
// feet and inches otherwise; pounds in "american" units, kilograms otherwise.
// Null for an unknown measure (the screen says "Not set"); a measure of zero
// or less is no measure either.

const CM_PER_INCH = 2.54;
const INCHES_PER_FOOT = 12;
const POUNDS_PER_KILOGRAM = 2.2046226218;

const known = (value: number | null | undefined): value is number => typeof value === "number" && Number.isFinite(value) && value > 0;

export function formatHeight(centimetres: number | null | undefined, units: Units): string | null {
  if (!known(centimetres)) return null;
  if (units === "world") return `${Math.round(centimetres)} cm`;
  // Round the whole length once, so 71.6 in reads "6 ft 0 in", never "5 ft 12 in".
  const inches = Math.round(centimetres / CM_PER_INCH);
  return `${Math.floor(inches / INCHES_PER_FOOT)} ft ${inches % INCHES_PER_FOOT} in`;
}

export function formatWeight(grams: number | null | undefined, units: Units): string | null {
  if (!known(grams)) return null;
  const kilograms = grams / 1000;
  return units === "american" ? `${Math.round(kilograms * POUNDS_PER_KILOGRAM)} lb` : `${Math.round(kilograms)} kg`;
}
