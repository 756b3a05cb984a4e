import { logger } from "../state/logger";
import { pageDatabases, type PageDatabases } from "./profileDb";

// The profile database's offline copies: answers of service queries ("rq:"),
// the first pages of browse grids ("grid:"), the favourites with their notes
// ("favorite-notes"), and the build of the page that wrote them
// ("cache-build"). Reads and writes never throw: a failure is logged and a
// read answers nothing.

export const QUERY_PREFIX = "rq:";
export const GRID_PREFIX = "grid:";
export const FAVORITE_NOTES_KEY = "favorite-notes";
export const CACHE_BUILD_KEY = "cache-build";
export const MAX_ANSWER_CHARS = 524_288;
export const GRID_CARD_LIMIT = 400;
export const GRID_LIMIT = 12;

// Keys from the prefix up to the prefix followed by U+FFFF.
const END = "\uffff";

export interface OfflineRow {
  key: string;
  value: unknown;
  updatedAt: number;
}

export interface StoredGrid<Card> {
  cards: Card[];
  nextPage: string | null;
}

/**
 * The page build's tag: the name of the bundle file this module was built
 * into, which carries the bundle's content hash, so every changed build of
 * the page has its own.
 */
export function pageBuildTag(): string {
  try {
    return new URL(import.meta.url).pathname.split("/").pop() || "dev";
  } catch {
    return "dev";
  }
}

export class OfflineCache {
  constructor(private readonly dbs: PageDatabases = pageDatabases(), private readonly now: () => number = Date.now) {}

  async get(key: string): Promise<OfflineRow | null> {
    try {
      const db = await this.dbs.profileDb();
      const [row] = await db.select<{ key: string; value: string; updated_at: number }>(
        "SELECT key, value, updated_at FROM offline_cache WHERE key = $1", [key]);
      return row ? { key: row.key, value: JSON.parse(row.value), updatedAt: Number(row.updated_at) } : null;
    } catch (error) {
      logger.warn("[offline-cache] read failed", key, error);
      return null;
    }
  }

  /** Rows of a prefix, newest first. */
  async list(prefix: string): Promise<OfflineRow[]> {
    try {
      const db = await this.dbs.profileDb();
      const rows = await db.select<{ key: string; value: string; updated_at: number }>(
        "SELECT key, value, updated_at FROM offline_cache WHERE key >= $1 AND key < $2 ORDER BY updated_at DESC", [prefix, prefix + END]);
      return rows.flatMap((row) => {
        try {
          return [{ key: row.key, value: JSON.parse(row.value), updatedAt: Number(row.updated_at) }];
        } catch {
          return [];
        }
      });
    } catch (error) {
      logger.warn("[offline-cache] list failed", prefix, error);
      return [];
    }
  }

  async set(key: string, value: unknown, time = this.now()): Promise<void> {
    try {
      const db = await this.dbs.profileDb();
      await this.dbs.write(db, "set-offline-cache", (d) =>
        d.execute("INSERT INTO offline_cache (key, value, updated_at) VALUES ($1, $2, $3) " +
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at", [key, JSON.stringify(value), time]));
    } catch (error) {
      logger.warn("[offline-cache] write failed", key, error);
    }
  }

  async deletePrefix(prefix: string): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "delete-offline-cache-prefix", (d) =>
      d.execute("DELETE FROM offline_cache WHERE key >= $1 AND key < $2", [prefix, prefix + END]));
  }

  /** Keeps the newest `keep` rows of a prefix. */
  async trim(prefix: string, keep: number): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "trim-offline-cache", (d) =>
      d.execute("DELETE FROM offline_cache WHERE key >= $1 AND key < $2 AND key NOT IN " +
        "(SELECT key FROM offline_cache WHERE key >= $1 AND key < $2 ORDER BY updated_at DESC, key DESC LIMIT $3)", [prefix, prefix + END, keep]));
  }

  /** Drops the answers, grids and notes another build of the page stored. */
  async checkBuild(tag = pageBuildTag()): Promise<void> {
    try {
      const stored = await this.get(CACHE_BUILD_KEY);
      if (stored?.value === tag) return;
      for (const prefix of [QUERY_PREFIX, GRID_PREFIX, FAVORITE_NOTES_KEY]) await this.deletePrefix(prefix);
      await this.set(CACHE_BUILD_KEY, tag);
      logger.info("[offline-cache] dropped answers from another build", { from: stored?.value ?? null, to: tag });
    } catch (error) {
      logger.warn("[offline-cache] build check failed", error);
    }
  }

  /** The first 400 cards of a grid and its cursor (none once cut), then only the newest 12 grids. */
  async saveGrid<Card>(gridKey: string, cards: Card[], nextPage: string | null): Promise<void> {
    const cut = cards.length > GRID_CARD_LIMIT;
    const value: StoredGrid<Card> = { cards: cards.slice(0, GRID_CARD_LIMIT), nextPage: cut ? null : nextPage };
    await this.set(GRID_PREFIX + gridPart(gridKey), value);
    try {
      await this.trim(GRID_PREFIX, GRID_LIMIT);
    } catch (error) {
      logger.warn("[offline-cache] grid trim failed", error);
    }
  }

  /** A stored grid, only when every card has a text id and a media list. */
  async grid<Card extends { id: unknown; media?: unknown }>(gridKey: string): Promise<StoredGrid<Card> | null> {
    const row = await this.get(GRID_PREFIX + gridPart(gridKey));
    const value = row?.value as StoredGrid<Card> | undefined;
    if (!value || !Array.isArray(value.cards)) return null;
    if (!value.cards.every((c) => typeof c?.id === "string" && Array.isArray(c.media))) return null;
    return { cards: value.cards, nextPage: typeof value.nextPage === "string" ? value.nextPage : null };
  }
}

/** The part of a grid key after its first ":" (the key starts with the user). */
export function gridPart(gridKey: string): string {
  const at = gridKey.indexOf(":");
  return at < 0 ? gridKey : gridKey.slice(at + 1);
}

let cache: OfflineCache | null = null;

export function offlineCache(): OfflineCache {
  return (cache ??= new OfflineCache());
}
