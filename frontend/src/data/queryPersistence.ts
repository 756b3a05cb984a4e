import type { QueryClient } from "@tanstack/react-query";
import { logger } from "../state/logger";
import { MAX_ANSWER_CHARS, QUERY_PREFIX, type OfflineCache } from "./offlineCache";

// Successful answers of the page's service queries, kept in the offline cache
// under "rq:" + the query's hash, and put back into the query cache when the
// member's database opens, so screens have something to show before (or
// without) the service. A query says `meta: { persist: false }` to stay out.

interface StoredAnswer {
  queryKey: unknown[];
  data: unknown;
  updatedAt: number;
}

export class QueryPersistence {
  private paused = false;

  constructor(private readonly client: QueryClient, private readonly cache: OfflineCache) {}

  /** Stores every successful fetch from now on; answers the function that stops it. */
  start(): () => void {
    return this.client.getQueryCache().subscribe((event) => {
      if (this.paused || event.type !== "updated" || event.action.type !== "success") return;
      const query = event.query;
      if ((query.meta as { persist?: unknown } | undefined)?.persist === false || query.state.data === undefined) return;
      const value: StoredAnswer = { queryKey: [...query.queryKey], data: query.state.data, updatedAt: query.state.dataUpdatedAt };
      let text: string;
      try {
        text = JSON.stringify(value);
      } catch {
        return;
      }
      if (text.length > MAX_ANSWER_CHARS) return;
      void this.cache.set(QUERY_PREFIX + query.queryHash, value, value.updatedAt);
    });
  }

  /** Puts the stored answers back where the cache has none or older ones, then has the active ones fetched again. */
  async restore(): Promise<number> {
    this.paused = true;
    try {
      const rows = await this.cache.list(QUERY_PREFIX);
      let restored = 0;
      for (const row of rows) {
        const stored = row.value as Partial<StoredAnswer> | null;
        if (!stored || !Array.isArray(stored.queryKey) || stored.data === undefined) continue;
        const updatedAt = typeof stored.updatedAt === "number" ? stored.updatedAt : row.updatedAt;
        const present = this.client.getQueryState(stored.queryKey);
        if (present?.data !== undefined && present.dataUpdatedAt >= updatedAt) continue;
        this.client.setQueryData(stored.queryKey, stored.data, { updatedAt });
        restored++;
        void this.client.invalidateQueries({ queryKey: stored.queryKey, exact: true });
      }
      logger.info("[offline-cache] queries restored", { restored, rows: rows.length });
      return restored;
    } catch (error) {
      logger.warn("[offline-cache] query hydration failed", error);
      return 0;
    } finally {
      this.paused = false;
    }
  }
}
