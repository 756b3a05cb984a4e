import { useCallback, useEffect, useRef, useState } from "react";
import type { BrowseCard } from "../../api/profileApi";
import { offlineCache } from "../../data/offlineCache";
import { profileSnapshots } from "../../data/profileSnapshots";
import { readSetting, writeSetting } from "../../data/settingsTable";
import { contactStatus } from "../../data/stores";
import { browseQuery, readBrowseFilterRecord, type BrowseFilterRecord } from "../../lib/browseFilters";
import { isGeohash } from "../../lib/geohash";
import { createStore } from "../../lib/store";
import type { QueryValue } from "../../lib/route";
import { profileApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { loadProfileDetail } from "../Profile/profileDetail";

// The browse grid's data: the member's filter record, the place browsed,
// the pages of cards from the service, and the copies that show while the
// service cannot be reached (the 5-minute memory copy, then the stored one).

export const FILTERS_SETTING = "browseFilters";
const MEMORY_MS = 300_000;
const PREFETCH_CARDS = 30;

export interface ExploreLocation {
  geohash: string;
  label: string;
}

export const exploreKey = (user: string | null) => `grid_explore_location_v1:${user ?? "anonymous"}`;

export function readExplore(user: string | null): ExploreLocation | null {
  try {
    const value = JSON.parse(sessionStorage.getItem(exploreKey(user)) ?? "null") as Partial<ExploreLocation> | null;
    return value && isGeohash(value.geohash) && typeof value.label === "string" ? { geohash: value.geohash, label: value.label } : null;
  } catch {
    return null;
  }
}

export function writeExplore(user: string | null, place: ExploreLocation | null): void {
  if (place) sessionStorage.setItem(exploreKey(user), JSON.stringify(place));
  else sessionStorage.removeItem(exploreKey(user));
  window.dispatchEvent(new Event("qv:explore-location-changed"));
}

/** The place the member is exploring, followed as it changes. */
export function useExplore(user: string | null): ExploreLocation | null {
  const [explore, setExplore] = useState(() => readExplore(user));
  useEffect(() => {
    const update = () => setExplore(readExplore(user));
    update();
    window.addEventListener("qv:explore-location-changed", update);
    return () => window.removeEventListener("qv:explore-location-changed", update);
  }, [user]);
  return explore;
}

/** Whether the grid on screen lists only members with a running Right Now post (the frame takes its colour then). */
export const browseShowsRightNow = createStore(false);

interface Place {
  geohash: string | null;
  manual: boolean | null;
  explore: ExploreLocation | null;
}

/** The query of the nearby request: filters, sort (left out for distance), the place, the page. */
export function nearbyQuery(record: BrowseFilterRecord, place: Place, offlineHours: string): Record<string, QueryValue> {
  const query = browseQuery(record.browseFilters, offlineHours);
  if (record.sortBy !== "distance") query.sort = record.sortBy;
  if (place.explore) query.exploreGeohash = place.explore.geohash;
  else if (place.geohash) {
    query.geohash = place.geohash;
    if (place.manual !== null) query.manual = String(place.manual);
  }
  return query;
}

interface MemoryCopy {
  cards: BrowseCard[];
  nextCursor: string | null;
  at: number;
}
const memory = new Map<string, MemoryCopy>();

/** Forgets the grids of the previous member (and their scroll positions). */
export function dropBrowseMemory(): void {
  memory.clear();
  for (let i = sessionStorage.length - 1; i >= 0; i--) {
    const key = sessionStorage.key(i);
    if (key?.startsWith("grid-scroll-")) sessionStorage.removeItem(key);
  }
}

export type GridState = "loading" | "ready" | "offline" | "failed";
/** Where the shown cards came from, for the developer's debug overlay. */
export type GridSource = "memory" | "cache" | "network";

export function useBrowseGrid(user: string | null, place: Place, offlineHours: string) {
  const [record, setRecord] = useState<BrowseFilterRecord | null>(null);
  const [cards, setCards] = useState<BrowseCard[]>([]);
  const [nextCursor, setNextCursor] = useState<string | null>(null);
  const [state, setState] = useState<GridState>("loading");
  const [error, setError] = useState<string | null>(null);
  const [source, setSource] = useState<GridSource | null>(null);
  const generation = useRef(0);

  useEffect(() => {
    let live = true;
    readSetting(FILTERS_SETTING).catch(() => null).then((stored) => live && setRecord(readBrowseFilterRecord(stored)));
    return () => {
      live = false;
    };
  }, [user]);

  useEffect(() => {
    browseShowsRightNow.set(record?.browseFilters.rightNow === true);
    return () => browseShowsRightNow.set(false);
  }, [record]);

  const query = record ? nearbyQuery(record, place, offlineHours) : null;
  const gridKey = query ? `${user ?? "anonymous"}:nearby:${JSON.stringify(query)}` : null;

  const load = useCallback(async (cursor: string | null) => {
    if (!query || !gridKey) return;
    const mine = ++generation.current;
    try {
      const page = await profileApi().getBrowseCards(cursor ? { ...query, cursor } : query);
      if (mine !== generation.current) return;
      setError(null);
      setState("ready");
      setSource("network");
      setNextCursor(page.nextCursor);
      setCards((old) => {
        const all = cursor ? [...old, ...page.cards.filter((c) => !old.some((o) => o.id === c.id))] : page.cards;
        memory.set(gridKey, { cards: all, nextCursor: page.nextCursor, at: Date.now() });
        void offlineCache().saveGrid(gridKey, all, page.nextCursor);
        return all;
      });
      void contactStatus().recordGrid(page.cards.map((c) => ({ profileId: c.id, unreadCount: c.unreadCount })))
        .catch((e) => logger.warn("[grid] recording unread counts failed", e));
      if (!cursor) {
        const ids = page.cards.slice(0, PREFETCH_CARDS).map((c) => c.id);
        void profileSnapshots().prefetch(ids, (id) => loadProfileDetail(id));
      }
    } catch (e) {
      if (mine !== generation.current) return;
      logger.warn("[grid] loading profiles failed", e);
      setError(e instanceof Error ? e.message : String(e));
      setState((old) => (old === "ready" || old === "offline" ? old : "failed"));
    }
    // The query is described by the grid key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [gridKey]);

  useEffect(() => {
    if (!gridKey) return;
    let live = true;
    const copy = memory.get(gridKey);
    if (copy && Date.now() - copy.at < MEMORY_MS) {
      setCards(copy.cards);
      setNextCursor(copy.nextCursor);
      setState("ready");
      setSource("memory");
    } else {
      setState("loading");
      setSource(null);
      void offlineCache().grid<BrowseCard>(gridKey).then((stored) => {
        if (!live || !stored) return;
        setCards((old) => (old.length > 0 ? old : stored.cards));
        setSource((old) => old ?? "cache");
        setNextCursor((old) => old ?? stored.nextPage);
        setState((old) => (old === "loading" || old === "failed" ? "offline" : old));
      });
    }
    void load(null);
    return () => {
      live = false;
    };
  }, [gridKey, load]);

  // A hidden or blocked profile leaves the grid at once.
  useEffect(() => {
    const drop = (e: Event) => {
      const detail = (e as CustomEvent<{ profileId?: string; hidden?: boolean }>).detail;
      if (!detail?.profileId || detail.hidden === false) return;
      setCards((old) => old.filter((c) => c.id !== detail.profileId));
      for (const copy of memory.values()) copy.cards = copy.cards.filter((c) => c.id !== detail.profileId);
    };
    window.addEventListener("qv:grid-hide-state", drop);
    window.addEventListener("qv:profile-blocked", drop);
    return () => {
      window.removeEventListener("qv:grid-hide-state", drop);
      window.removeEventListener("qv:profile-blocked", drop);
    };
  }, []);

  const saveRecord = useCallback(async (next: BrowseFilterRecord) => {
    setRecord(next);
    await writeSetting(FILTERS_SETTING, next).catch((e) => logger.warn("[grid] saving the filters failed", e));
  }, []);

  return {
    record, cards, nextCursor, state, error, source, saveRecord,
    refresh: () => void load(null),
    loadMore: () => nextCursor && void load(nextCursor),
  };
}
