import { RiskCountryLookup } from "./riskCountry";
import { RISK_COUNTRY_OUTLINES } from "./riskCountries.generated";

// The module the page loads on demand: the outlines are large, and only the
// safety warning needs them.

const lookup = new RiskCountryLookup(RISK_COUNTRY_OUTLINES);

export function getLgbtqRiskCountryForGeohash(geohash: string): string | null {
  return lookup.countryForGeohash(geohash);
}
