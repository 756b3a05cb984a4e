import { logger } from "../state/logger";
import { pageDatabases, type PageDatabases } from "./profileDb";

// The profile database's key-value `settings` table: one JSON text per key.

export async function readSetting<T = unknown>(key: string, dbs: PageDatabases = pageDatabases()): Promise<T | null> {
  const db = await dbs.profileDb();
  const [row] = await db.select("SELECT value FROM settings WHERE key = $1", [key]);
  if (!row) return null;
  try {
    return JSON.parse(String(row.value)) as T;
  } catch (error) {
    logger.error("[profile-db] failed to parse setting", key, error);
    return null;
  }
}

export async function writeSetting(key: string, value: unknown, dbs: PageDatabases = pageDatabases()): Promise<void> {
  const db = await dbs.profileDb();
  await dbs.write(db, "set-setting", (d) =>
    d.execute("INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      [key, JSON.stringify(value)]));
}

/** The member's settings records that "Reset All Settings" removes. */
export const RESET_SETTING_KEYS = [
  "privacy", "automation", "automation_rules", "automation_seen_senders", "automation_age_defaults_seeded_v2",
  "automation_keywords_defaults_seeded", "locationPreferences", "sexualHealthPrepMode",
] as const;

export async function resetSettings(dbs: PageDatabases = pageDatabases()): Promise<void> {
  const db = await dbs.profileDb();
  const marks = RESET_SETTING_KEYS.map((_, i) => `$${i + 1}`).join(", ");
  await dbs.write(db, "reset-all-settings", (d) => d.execute(`DELETE FROM settings WHERE key IN (${marks})`, [...RESET_SETTING_KEYS]));
}
