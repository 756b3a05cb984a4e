import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ScreenFrame } from "../../components/FullScreen";
import { NAME_SEARCH_DELAY_MS, SORTS, type BrowseFilterRecord, type SortBy } from "../../lib/browseFilters";
import { distanceRegionOf } from "../../lib/distance";
import { useOwnProfileQuery } from "../../api/queries";
import { CardGrid } from "./CardGrid";
import { GridGesturesIntro } from "./gridGestures";
import { usePreferences } from "../../state/PreferencesProvider";
import { useSessionStatus } from "../../state/SessionProvider";
import { FilterSheet } from "./FilterSheet";
import { useAutoLocation } from "./useAutoLocation";
import { LocationSheet } from "./LocationSheet";
import { BrowseMap } from "../Map/BrowseMap";
import { GridAd } from "./GridAd";
import { browseViews, useAssignmentOn, useAssignmentValue } from "../../state/assignments";
import { useMediaQuery } from "../../state/hooks";
import { WIDE_QUERY } from "../../state/inputKind";
import { decodeGeohash } from "../../lib/geohash";
import { readKey, writeKey } from "../../lib/storage";
import { useBrowseGrid, useExplore } from "./useBrowseGrid";

// Browse: the cards of profiles nearby (or around the place being explored),
// with sorting, filters, a name search and the location chip.

const SORT_LABELS: Record<SortBy, { key: string; text: string }> = {
  distance: { key: "browse_page.sort_distance", text: "Distance" },
  "age-asc": { key: "browse_page.sort_age_asc", text: "Age (youngest first)" },
  "age-desc": { key: "browse_page.sort_age_desc", text: "Age (oldest first)" },
  popular: { key: "browse_page.sort_popular", text: "Popular" },
  recent: { key: "browse_page.sort_recent", text: "Recently active" },
};

export function BrowseScreen() {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  const { userId } = useSessionStatus();
  const prefs = usePreferences();
  const explore = useExplore(userId);
  const grid = useBrowseGrid(userId, { geohash: prefs.geohash, manual: prefs.geohash ? !prefs.useAutoLocation : null, explore }, prefs.offlineProfilesHours);
  const [sheet, setSheet] = useState<"location" | "filters" | null>(null);
  const modeKey = `grid-view-mode:${userId ?? "anon"}`;
  const [mapChosen, setMapChosen] = useState(() => readKey(modeKey) === "map");
  const views = browseViews(useAssignmentValue("browse-views"));
  const asMap = views === "map" || (views === "both" && mapChosen);
  const toggleMap = () => {
    writeKey(modeKey, asMap ? "list" : "map");
    setMapChosen(!asMap);
  };
  const mapGeohash = explore?.geohash ?? prefs.geohash;
  const adsOn = useAssignmentOn("grid-ads");
  const wide = useMediaQuery(WIDE_QUERY);
  const mapCenter = mapGeohash ? decodeGeohash(mapGeohash) : null;
  const auto = useAutoLocation();
  const region = distanceRegionOf(useOwnProfileQuery(userId !== null).data);

  useEffect(() => {
    const top = () => ref.current?.closest(".frame-main")?.scrollTo({ top: 0, behavior: "smooth" });
    window.addEventListener("browse-scroll-top", top);
    return () => window.removeEventListener("browse-scroll-top", top);
  }, []);

  const record = grid.record;
  const update = (change: (r: BrowseFilterRecord) => BrowseFilterRecord) => record && void grid.saveRecord(change(record));
  const place = explore?.label ?? prefs.locationName ?? (prefs.geohash ? t("browse_location.current_location", "Current location") : null);

  return (
    <div ref={ref}>
      <ScreenFrame
        title={t("nav.browse", "Browse")}
        actions={
          <div className="browse-actions">
            <button className="chip" type="button" aria-label={t("browse_location.chip_label", "Location")} onClick={() => setSheet("location")}>
              {explore && `${t("browse_location.exploring", "Exploring")}: `}
              {place ?? t("browse_location.set_location", "Set location")}
            </button>
            <button className="btn secondary" type="button" onClick={() => setSheet("filters")}>
              {t("browse_page.filters", "Filters")}
            </button>
            {views === "both" && (
              <button className="btn ghost" type="button" aria-pressed={asMap} onClick={toggleMap}>
                {asMap ? t("browse_page.show_grid", "Grid") : t("browse_page.show_map", "Map")}
              </button>
            )}
            <button className="btn ghost" type="button" onClick={() => {
              grid.refresh();
              void auto.update();
            }}>
              {t("browse_page.refresh", "Refresh")}
            </button>
          </div>
        }
      >
        {record && <NameAndSort record={record} onChange={(next) => void grid.saveRecord(next)} />}
        {auto.notice && <p className="chat-sync" role="status">{auto.notice}</p>}
        {prefs.showDebugInfo && grid.source && <p className="debug-info" data-testid="grid-source">Source: {grid.source}</p>}
        {grid.state === "offline" && <p className="chat-sync" role="status">{t("browse_page.offline_copy", "You're offline. These are the profiles you saw last.")}</p>}
        {grid.error && grid.cards.length === 0 && <p className="field-error" role="alert">{grid.error}</p>}
        {grid.state === "loading" && grid.cards.length === 0 && <p className="screen-empty">{t("browse_page.loading", "Loading profiles…")}</p>}
        {grid.state === "ready" && grid.cards.length === 0 && <p className="screen-empty">{t("browse.empty", "No profiles nearby yet.")}</p>}
        {region === "off" && <p className="muted" data-distance-region="off">{t("browse_page.distance_region_off", "Distances and map positions aren't shown in your region.")}</p>}
        {asMap && <BrowseMap center={mapCenter ? { lat: mapCenter.latitude, lon: mapCenter.longitude } : null} cards={region === "off" ? [] : grid.cards} />}
        {!asMap && adsOn && <GridAd wide={wide} />}
        {!asMap && grid.cards.length > 0 && <GridGesturesIntro />}
        {!asMap && grid.cards.length > 0 && <CardGrid cards={grid.cards} units={prefs.unitsPreset} region={region} now={Date.now()} />}
        {grid.nextCursor && grid.state === "ready" && (
          <button className="btn secondary browse-more" type="button" onClick={grid.loadMore}>
            {t("browse_page.load_more", "Show more")}
          </button>
        )}
      </ScreenFrame>
      {sheet === "location" && <LocationSheet onClose={() => setSheet(null)} />}
      {sheet === "filters" && record && (
        <FilterSheet record={record} onClose={() => setSheet(null)} onApply={(next) => {
          update(() => next);
          setSheet(null);
        }} />
      )}
    </div>
  );
}

function NameAndSort({ record, onChange }: { record: BrowseFilterRecord; onChange(next: BrowseFilterRecord): void }) {
  const { t } = useTranslation();
  const [name, setName] = useState(record.browseFilters.nicknameFilter);
  const latest = useRef({ record, onChange });
  latest.current = { record, onChange };
  useEffect(() => {
    const { record: current, onChange: change } = latest.current;
    if (name === current.browseFilters.nicknameFilter) return;
    const timer = setTimeout(() => change({ ...current, browseFilters: { ...current.browseFilters, nicknameFilter: name } }), NAME_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [name]);
  return (
    <div className="field-row browse-search">
      <input className="field" type="search" aria-label={t("browse_page.search_name", "Search by name")}
        placeholder={t("browse_page.search_name", "Search by name")} value={name} maxLength={50} onChange={(e) => setName(e.target.value)} />
      <select className="field" aria-label={t("browse_page.sort", "Sort")} value={record.sortBy}
        onChange={(e) => onChange({ ...record, sortBy: e.target.value as SortBy })}>
        {SORTS.map((sort) => (
          <option key={sort} value={sort}>{t(SORT_LABELS[sort].key, SORT_LABELS[sort].text)}</option>
        ))}
      </select>
    </div>
  );
}
