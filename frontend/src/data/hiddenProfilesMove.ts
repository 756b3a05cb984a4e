import { logger } from "../state/logger";
import { pageDatabases, type PageDatabases } from "./profileDb";

// Hidden profiles live on the service. An older version kept them in the
// local table hidden_profiles: once per profile start, whatever is left
// there moves to the service and the local rows go.

export interface HideService {
  hiddenIds(): Promise<string[]>;
  hide(id: string): Promise<void>;
}

export async function moveLocalHides(service: HideService, isCurrent: () => boolean, dbs: PageDatabases = pageDatabases()): Promise<number> {
  try {
    const db = await dbs.profileDb();
    const rows = await db.select<{ profile_id: string }>("SELECT profile_id FROM hidden_profiles");
    if (rows.length === 0) return 0;
    const already = new Set(await service.hiddenIds());
    let moved = 0;
    for (const { profile_id: raw } of rows) {
      if (!isCurrent()) return moved;
      const id = String(raw);
      if (/^\d+$/.test(id) && !already.has(id)) await service.hide(id);
      await dbs.write(db, "delete-hidden-profile", (d) => d.execute("DELETE FROM hidden_profiles WHERE profile_id = $1", [raw]));
      window.dispatchEvent(new CustomEvent("qv:grid-hide-state", { detail: { profileId: id, hidden: true } }));
      moved++;
    }
    logger.info(`[profile-hide] moved ${moved} local hide(s) to the server`);
    return moved;
  } catch (error) {
    logger.warn("[profile-hide] moving local hides to the server failed", error);
    return 0;
  }
}
