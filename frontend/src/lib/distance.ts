// Distances in the member's units: miles in "american", metres and
// kilometres otherwise. Null for an unknown distance (the screen says "hidden").

export type Units = "world" | "uk" | "american";

const METRES_PER_MILE = 1609.344;

export function formatDistance(metres: number | null | undefined, units: Units): string | null {
  if (typeof metres !== "number" || !Number.isFinite(metres)) return null;
  if (units === "american") {
    const miles = metres / METRES_PER_MILE;
    if (miles <= 0) return "0 mi";
    if (miles < 0.1) return "<0.1 mi";
    if (miles < 10) return `${miles.toFixed(1)} mi`;
    return `${Math.round(miles)} mi`;
  }
  if (metres < 1000) return `${Math.max(0, Math.round(metres))} m`;
  return `${(metres / 1000).toFixed(1)} km`;
}
