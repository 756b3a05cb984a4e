import { logger } from "../state/logger";
import { pageDatabases, type PageDatabases } from "./profileDb";

// Snapshots of other profiles as the service last answered them, shown when
// a profile cannot be loaded (offline, blocked, gone), and the prefetch that
// fills them for the lists the member is likely to open.

export const PREFETCH_LIMIT = 20;

export interface Snapshot {
  profileId: string;
  data: Record<string, unknown>;
  updatedAt: number;
}

export class ProfileSnapshots {
  private readonly prefetching = new Set<string>();

  constructor(private readonly dbs: PageDatabases = pageDatabases(), private readonly now: () => number = Date.now) {}

  async save(profileId: string, data: unknown): Promise<void> {
    try {
      const db = await this.dbs.profileDb();
      await this.dbs.write(db, "save-profile-snapshot", (d) =>
        d.execute("INSERT INTO profile_snapshots (profile_id, data, updated_at) VALUES ($1, $2, $3) " +
          "ON CONFLICT(profile_id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at", [profileId, JSON.stringify(data), this.now()]));
    } catch (error) {
      logger.warn("[profile-snapshot] save failed", profileId, error);
    }
  }

  async get(profileId: string): Promise<Snapshot | null> {
    try {
      const db = await this.dbs.profileDb();
      const [row] = await db.select<{ data: string; updated_at: number }>("SELECT data, updated_at FROM profile_snapshots WHERE profile_id = $1", [profileId]);
      if (!row) return null;
      const data = JSON.parse(row.data) as unknown;
      return data && typeof data === "object" ? { profileId, data: data as Record<string, unknown>, updatedAt: Number(row.updated_at) } : null;
    } catch (error) {
      logger.warn("[profile-snapshot] read failed", profileId, error);
      return null;
    }
  }

  /** The ids among these that have a snapshot (asked 500 at a time). */
  async having(ids: string[]): Promise<Set<string>> {
    const found = new Set<string>();
    const db = await this.dbs.profileDb();
    for (let i = 0; i < ids.length; i += 500) {
      const chunk = ids.slice(i, i + 500);
      const marks = chunk.map((_, n) => `$${n + 1}`).join(", ");
      const rows = await db.select<{ profile_id: string }>(`SELECT profile_id FROM profile_snapshots WHERE profile_id IN (${marks})`, chunk);
      for (const row of rows) found.add(String(row.profile_id));
    }
    return found;
  }

  /**
   * Fetches, one after another, the details of at most 20 of these profiles
   * that are not being fetched and have no snapshot yet; each fetch stores
   * its own snapshot.
   */
  async prefetch(ids: string[], fetch: (id: string) => Promise<unknown>): Promise<void> {
    const candidates = [...new Set(ids)].filter((id) => /^\d+$/.test(id) && !this.prefetching.has(id));
    let missing: string[];
    try {
      const stored = await this.having(candidates);
      missing = candidates.filter((id) => !stored.has(id)).slice(0, PREFETCH_LIMIT);
    } catch (error) {
      logger.warn("[profile-snapshot] prefetch failed", error);
      return;
    }
    for (const id of missing) this.prefetching.add(id);
    for (const id of missing) {
      try {
        await fetch(id);
      } catch (error) {
        logger.warn("[profile-snapshot] prefetch failed", id, error);
      } finally {
        this.prefetching.delete(id);
      }
    }
  }
}

let snapshots: ProfileSnapshots | null = null;

export function profileSnapshots(): ProfileSnapshots {
  return (snapshots ??= new ProfileSnapshots());
}
