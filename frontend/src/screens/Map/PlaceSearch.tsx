import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { Place } from "../../state/geocoding";

/** The place search field with its failure and the places found; each row chooses its place, `actions` adds to a row. */
export function PlaceSearch({ query, onQuery, failed, results, onChoose, disabled, actions }: {
  query: string;
  onQuery(query: string): void;
  failed: boolean;
  results: Place[];
  onChoose(place: Place): void;
  disabled?: boolean;
  actions?(place: Place): ReactNode;
}) {
  const { t } = useTranslation();
  return (
    <>
      <input className="field" type="search" aria-label={t("browse_location.search", "Search for a place")}
        placeholder={t("browse_location.search", "Search for a place")} value={query} onChange={(e) => onQuery(e.target.value)} />
      {failed && <p className="field-error" role="alert">{t("browse_location.search_failed", "Location search failed. Try again in a moment.")}</p>}
      {results.length > 0 && (
        <ul className="list" aria-label={t("browse_location.results", "Places found")}>
          {results.map((place) => (
            <li key={`${place.lat},${place.lon}`} className="row">
              <button className="row-main" type="button" disabled={disabled} onClick={() => onChoose(place)}>{place.name}</button>
              {actions?.(place)}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
