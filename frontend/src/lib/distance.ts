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

/** How the member's region lets distances show: "off" none at all, "limited" only rough ones. */
export type DistanceRegion = "off" | "limited" | null;

export function distanceRegionOf(ownProfile: unknown): DistanceRegion {
  const region = (ownProfile as { distanceRegion?: unknown } | null | undefined)?.distanceRegion;
  return region === "off" || region === "limited" ? region : null;
}

export type DistanceTranslate = (key: string, fallback: string, values: Record<string, unknown>) => string;

/**
 * A profile's distance as shown: "hidden" when unknown, worded as rough when
 * the service says so or the region allows only rough ones, and nothing where
 * the region switches distances off.
 */
export function profileDistanceText(
  profile: { distanceMeters?: unknown; distanceApproximate?: unknown }, units: Units, region: DistanceRegion, t: DistanceTranslate,
): string | null {
  if (region === "off") return null;
  const distance = formatDistance(typeof profile.distanceMeters === "number" ? profile.distanceMeters : null, units);
  if (distance === null) return t("browse_page.distance_hidden", "hidden", {});
  return profile.distanceApproximate === true || region === "limited"
    ? t("browse_page.distance_approximate", "about {{distance}}", { distance })
    : distance;
}
