import { localDateText } from "../api/accountApi";
import { readSetting } from "../data/settingsTable";
import { pageDatabases, type PageDatabases } from "../data/profileDb";
import { logger } from "./logger";

// Lists that older versions (or a restored backup) kept on this device and
// that now live at the service: sent there once, then removed here. A move
// that fails leaves everything in place for the next try.

export interface HealthMoveService {
  setPrepScheme(scheme: "daily" | "on_demand"): Promise<void>;
  importSexualHealth(records: { doses: Record<string, unknown>[]; encounters: Record<string, unknown>[] }): Promise<unknown>;
}

export interface PhraseMoveService {
  list(): Promise<{ text: string }[]>;
  add(text: string): Promise<unknown>;
}

const PREP_MODE_KEY = "sexualHealthPrepMode";

function tags(json: unknown): unknown[] {
  try {
    const value = JSON.parse(String(json ?? "[]"));
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

/** Sends the local doses, encounters and PrEP scheme to the service, then removes them here. */
export async function moveLocalHealth(service: HealthMoveService, dbs: PageDatabases = pageDatabases()): Promise<void> {
  const db = await dbs.profileDb();
  const mode = await readSetting<{ scheme?: unknown }>(PREP_MODE_KEY, dbs);
  if (mode?.scheme === "daily" || mode?.scheme === "on_demand") {
    await service.setPrepScheme(mode.scheme);
    await dbs.write(db, "set-setting", (d) => d.execute("DELETE FROM settings WHERE key = $1", [PREP_MODE_KEY]));
  }
  const doseRows = await db.select("SELECT * FROM sexual_health_prep_doses");
  const encounterRows = await db.select("SELECT * FROM sexual_health_encounters");
  if (doseRows.length === 0 && encounterRows.length === 0) return;
  const doses = doseRows.map((r) => ({
    id: r.id, takenAt: r.taken_at, scheme: r.scheme, role: r.dose_role, note: r.note ?? null, date: localDateText(Number(r.taken_at)),
  }));
  const encounters = encounterRows.map((r) => ({
    id: r.id, occurredAt: r.occurred_at, profileId: r.profile_id ?? null,
    displayName: typeof r.display_name === "string" && r.display_name.trim() !== "" ? r.display_name : "?",
    tags: tags(r.tags_json), note: r.note ?? null, conversationId: r.conversation_id ?? null,
  }));
  const answer = await service.importSexualHealth({ doses, encounters });
  const marks = (n: number) => Array.from({ length: n }, (_, i) => `$${i + 1}`).join(", ");
  await dbs.write(db, "delete-moved-health", async (d) => {
    if (doseRows.length > 0) await d.execute(`DELETE FROM sexual_health_prep_doses WHERE id IN (${marks(doseRows.length)})`, doseRows.map((r) => String(r.id)));
    if (encounterRows.length > 0) await d.execute(`DELETE FROM sexual_health_encounters WHERE id IN (${marks(encounterRows.length)})`, encounterRows.map((r) => String(r.id)));
  });
  logger.info("[sexual-health] uploaded local data", answer, { doses: doses.length, encounters: encounters.length });
}

let healthMove: Promise<void> | null = null;

/** The move above, at most one at a time and, once it worked, not again in this page run. */
export function ensureLocalHealthMoved(service: HealthMoveService): Promise<void> {
  healthMove ??= moveLocalHealth(service).catch((error) => {
    logger.warn("[sexual-health] uploading local data failed", error);
    healthMove = null;
  });
  return healthMove;
}

/** Adds the local saved phrases the service lacks, then empties the local list. */
export async function moveLocalPhrases(service: PhraseMoveService, isCurrent: () => boolean, dbs: PageDatabases = pageDatabases()): Promise<number> {
  try {
    const db = await dbs.profileDb();
    const rows = await db.select("SELECT phrase FROM saved_phrases ORDER BY created_at, rowid");
    const texts = [...new Set(rows.map((r) => String(r.phrase ?? "").trim()).filter((t) => t !== ""))];
    if (texts.length === 0 || !isCurrent()) return 0;
    const known = new Set((await service.list()).map((p) => p.text));
    for (const text of texts.filter((t) => !known.has(t))) await service.add(text);
    await dbs.write(db, "delete-moved-phrases", (d) => d.execute("DELETE FROM saved_phrases"));
    logger.info(`[savedPhrases] moved ${texts.length} local phrase(s) to the server`);
    if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("qv:saved-phrases-updated"));
    return texts.length;
  } catch (error) {
    logger.warn("[savedPhrases] migrateLocalSavedPhrases failed", error);
    return 0;
  }
}
