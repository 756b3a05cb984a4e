import { pageDatabases, type PageDatabases } from "./profileDb";

// The member's own groupings of drawer items, kept only on this device.

export interface DrawerCollection {
  id: string;
  name: string;
  mediaIds: number[];
}

// Every instance tells the same listeners: the screens and the restore tasks share one table.
const listeners = new Set<() => void>();

function notify(): void {
  for (const listener of listeners) listener();
}

/** The numbers of a stored id list; anything else in it is dropped, unreadable text is no ids. */
export function parsedMediaIds(json: unknown): number[] {
  try {
    const value: unknown = JSON.parse(String(json));
    return Array.isArray(value) ? value.filter((v): v is number => typeof v === "number" && Number.isFinite(v)) : [];
  } catch {
    return [];
  }
}

export class DrawerCollections {
  constructor(
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly now: () => number = Date.now,
  ) {}

  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  /** Oldest first. */
  async list(): Promise<DrawerCollection[]> {
    const db = await this.dbs.profileDb();
    const rows = await db.select<{ id: unknown; name: unknown; media_ids_json: unknown }>(
      "SELECT id, name, media_ids_json FROM drawer_collections ORDER BY created_at, rowid");
    return rows.map((r) => ({ id: String(r.id), name: String(r.name ?? ""), mediaIds: parsedMediaIds(r.media_ids_json) }));
  }

  async save(collection: DrawerCollection): Promise<DrawerCollection[]> {
    const db = await this.dbs.profileDb();
    const at = this.now();
    await this.dbs.write(db, "upsert-drawer-collection", (d) => d.execute(
      "INSERT INTO drawer_collections (id, name, media_ids_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $4) " +
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, media_ids_json = excluded.media_ids_json, updated_at = excluded.updated_at",
      [collection.id, collection.name, JSON.stringify(collection.mediaIds), at]));
    notify();
    return this.list();
  }

  async delete(id: string): Promise<DrawerCollection[]> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "delete-drawer-collection", (d) => d.execute("DELETE FROM drawer_collections WHERE id = $1", [id]));
    notify();
    return this.list();
  }

  /** The media left the drawer: no collection holds it any more, and one left empty goes. */
  async removeMedia(mediaId: number): Promise<DrawerCollection[]> {
    const holding = (await this.list()).filter((c) => c.mediaIds.includes(mediaId));
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "remove-media-from-drawer-collections", async (d) => {
      for (const collection of holding) {
        const rest = collection.mediaIds.filter((id) => id !== mediaId);
        if (rest.length === 0) await d.execute("DELETE FROM drawer_collections WHERE id = $1", [collection.id]);
        else await d.execute("UPDATE drawer_collections SET media_ids_json = $1, updated_at = $2 WHERE id = $3", [JSON.stringify(rest), this.now(), collection.id]);
      }
    });
    notify();
    return this.list();
  }

  /** Media that came back under new ids keeps its place in every collection. */
  async remap(ids: Map<number, number>): Promise<void> {
    const changed = (await this.list()).filter((c) => c.mediaIds.some((id) => ids.has(id)));
    if (changed.length === 0) return;
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "remap-drawer-collection-media-ids", async (d) => {
      for (const collection of changed) {
        await d.execute("UPDATE drawer_collections SET media_ids_json = $1, updated_at = $2 WHERE id = $3",
          [JSON.stringify(collection.mediaIds.map((id) => ids.get(id) ?? id)), this.now(), collection.id]);
      }
    });
    notify();
  }
}

let shared: DrawerCollections | null = null;

export function drawerCollections(): DrawerCollections {
  return (shared ??= new DrawerCollections());
}
