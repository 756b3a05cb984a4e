import { isGeohash } from "../lib/geohash";
import { logger } from "../state/logger";
import { pageDatabases, type PageDatabases } from "./profileDb";

// The member's saved places (table saved_locations), oldest first. Rows that
// do not have the saved shape are left out.

export interface SavedLocation {
  id: string;
  name: string;
  geohash: string;
  lat: number;
  lon: number;
}

function toSaved(row: Record<string, unknown>): SavedLocation | null {
  const { id, name, geohash, lat, lon } = row;
  if (typeof id !== "string" || typeof name !== "string" || !name.trim() || !isGeohash(geohash)) return null;
  if (typeof lat !== "number" || typeof lon !== "number" || !Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  return { id, name, geohash, lat, lon };
}

export class SavedLocations {
  constructor(private readonly dbs: PageDatabases = pageDatabases(), private readonly now: () => number = Date.now) {}

  async list(): Promise<SavedLocation[]> {
    try {
      const db = await this.dbs.profileDb();
      const rows = await db.select("SELECT id, name, geohash, lat, lon FROM saved_locations ORDER BY created_at, rowid");
      return rows.map(toSaved).filter((l): l is SavedLocation => l !== null);
    } catch (error) {
      logger.warn("[savedLocations] loadSavedLocations failed", error);
      return [];
    }
  }

  async add(name: string, geohash: string, lat: number, lon: number): Promise<SavedLocation[]> {
    if (!name.trim() || !isGeohash(geohash)) return this.list();
    const time = this.now();
    const id = `${time}-${Math.random().toString(36).slice(2, 10)}`;
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "insert-saved-location", (d) =>
      d.execute("INSERT INTO saved_locations (id, name, geohash, lat, lon, created_at) VALUES ($1, $2, $3, $4, $5, $6)", [id, name.trim(), geohash, lat, lon, time]));
    return this.list();
  }

  async remove(id: string): Promise<SavedLocation[]> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "delete-saved-location", (d) => d.execute("DELETE FROM saved_locations WHERE id = $1", [id]));
    return this.list();
  }
}

let saved: SavedLocations | null = null;

export function savedLocations(): SavedLocations {
  return (saved ??= new SavedLocations());
}
