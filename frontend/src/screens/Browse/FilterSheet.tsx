import { useState } from "react";
import { useTranslation } from "react-i18next";
import { FlagChecks, type FlagLabel } from "../../components/FlagChecks";
import { FullScreen } from "../../components/FullScreen";
import { defaultBrowseFilters, FILTER_FLAGS, type BrowseFilterRecord, type BrowseFilters } from "../../lib/browseFilters";

// The filter sheet of the browse grid: the switches and the number ranges.

const FLAG_LABELS: Record<(typeof FILTER_FLAGS)[number], FlagLabel> = {
  onlineOnly: { key: "browse_filters.online_only", text: "Online now" },
  hasAlbum: { key: "browse_filters.has_album", text: "Has album" },
  photoOnly: { key: "browse_filters.photo_only", text: "With photo" },
  faceOnly: { key: "browse_filters.face_only", text: "Face photo" },
  verifiedOnly: { key: "browse_filters.verified_only", text: "Verified" },
  notRecentlyChatted: { key: "browse_filters.not_recently_chatted", text: "Not chatted recently" },
  fresh: { key: "browse_filters.fresh", text: "New faces" },
  rightNow: { key: "browse_filters.right_now", text: "Right now" },
  hosting: { key: "browse_filters.hosting", text: "Hosting" },
  favorites: { key: "browse_filters.favorites", text: "Favorites" },
  hot: { key: "browse_filters.hot", text: "Popular" },
  hasNsfwPhotos: { key: "browse_filters.has_nsfw_photos", text: "Explicit photos" },
  isVisiting: { key: "browse_filters.is_visiting", text: "Visiting" },
  matchesMe: { key: "browse_filters.matches_me", text: "Matches me" },
  couples: { key: "browse_filters.couples", text: "Couples" },
};

const RANGES: { field: keyof BrowseFilters; key: string; text: string }[] = [
  { field: "ageMin", key: "browse_filters.age_min", text: "Minimum age" },
  { field: "ageMax", key: "browse_filters.age_max", text: "Maximum age" },
  { field: "heightCmMin", key: "browse_filters.height_min", text: "Minimum height (cm)" },
  { field: "heightCmMax", key: "browse_filters.height_max", text: "Maximum height (cm)" },
  { field: "maxDistanceMeters", key: "browse_filters.max_distance", text: "Maximum distance (m)" },
];

export function FilterSheet({ record, onApply, onClose }: { record: BrowseFilterRecord; onApply(next: BrowseFilterRecord): void; onClose(): void }) {
  const { t } = useTranslation();
  const [filters, setFilters] = useState<BrowseFilters>(record.browseFilters);
  const set = <K extends keyof BrowseFilters>(key: K, value: BrowseFilters[K]) => setFilters((old) => ({ ...old, [key]: value }));
  return (
    <FullScreen title={t("browse_filters.title", "Filters")} onClose={onClose}>
      <div className="sheet-body">
        <FlagChecks flags={FILTER_FLAGS} labels={FLAG_LABELS} values={filters} onChange={set} />
        {RANGES.map((range) => (
          <label key={range.field} className="field-label">
            {t(range.key, range.text)}
            <input className="field" inputMode="numeric" value={String(filters[range.field])} onChange={(e) => set(range.field, e.target.value as never)} />
          </label>
        ))}
        <div className="field-row">
          <button className="btn secondary" type="button" onClick={() => setFilters({ ...defaultBrowseFilters(), nicknameFilter: filters.nicknameFilter })}>
            {t("browse_filters.reset", "Reset")}
          </button>
          <button className="btn" type="button" onClick={() => onApply({ ...record, browseFilters: filters })}>
            {t("browse_filters.apply", "Apply")}
          </button>
        </div>
      </div>
    </FullScreen>
  );
}
