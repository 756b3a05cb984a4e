import { useTranslation } from "react-i18next";
import { pageDatabases } from "../data/profileDb";
import { formatDateTime } from "../lib/timeFormat";
import { nativeBridge } from "../native/useNativeBridge";
import { logger } from "../state/logger";

// The backups kept on this device, and restoring one into the signed-in
// profile: shared by the restore offer and the settings' "Data" section.

export interface LocalBackup {
  path: string;
  fileName: string;
  sizeBytes: number;
  modifiedAt: number;
  exportedAt: number;
  ownerUserId: string | number | null;
  categories?: string[];
  fromOtherApp?: boolean;
  messageCount?: number;
}

export interface BackupInspection {
  ok?: boolean;
  categories?: string[];
  exportedAt?: number;
  fromOtherApp?: boolean;
  error?: string;
}

/** A size in B, KB, MB or GB (powers of 1,024), one decimal above bytes. */
export function sizeText(bytes: number): string {
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}

/** When the backup was made: its export time, else the file's. */
export const backupTime = (b: LocalBackup) => (b.exportedAt > 0 ? b.exportedAt : b.modifiedAt);

/** The backups in Downloads/Tovix, newest first; none when they cannot be listed. */
export async function localBackups(): Promise<LocalBackup[]> {
  try {
    const list = await nativeBridge().callMethod<unknown>("list_local_backups");
    return Array.isArray(list) ? (list as LocalBackup[]).filter((b) => typeof b?.path === "string") : [];
  } catch {
    return [];
  }
}

/** The backups by owner, the signed-in profile's group first, each group newest first. */
export function groupByOwner(backups: LocalBackup[], currentId: string | null): { ownerId: string; backups: LocalBackup[] }[] {
  const groups = new Map<string, LocalBackup[]>();
  for (const b of backups) {
    const owner = b.ownerUserId === null || b.ownerUserId === undefined ? "" : String(b.ownerUserId);
    groups.set(owner, [...(groups.get(owner) ?? []), b]);
  }
  return [...groups.entries()]
    .map(([ownerId, list]) => ({ ownerId, backups: [...list].sort((a, b) => backupTime(b) - backupTime(a)) }))
    .sort((a, b) => Number(b.ownerId === currentId) - Number(a.ownerId === currentId));
}

export class InvalidBackupError extends Error {}

export async function inspectBackup(srcPath: string): Promise<BackupInspection> {
  const inspected = await nativeBridge().callMethod<BackupInspection>("inspect_backup_file", { srcPath });
  if (!inspected?.ok) throw new InvalidBackupError(inspected?.error ?? "invalid_format");
  return inspected;
}

/** Imports the chosen categories into the signed-in profile; answers the rows imported. */
export async function importBackup(srcPath: string, userId: string, categories: string[]): Promise<number> {
  const dbs = pageDatabases();
  const dbFileName = dbs.fileName();
  // The page's own connection is closed first; the reload after a successful import opens it again.
  await dbs.suspendForImport();
  let result: { ok?: boolean; rowsImported?: number; error?: string } | null;
  try {
    result = await nativeBridge().callMethod<typeof result>("import_backup_from_file", { dbFileName, ownerUserId: userId, srcPath, categories });
  } catch (error) {
    dbs.resume();
    throw error;
  }
  if (!result?.ok) {
    dbs.resume();
    throw new InvalidBackupError(result?.error ?? "invalid_format");
  }
  return result.rowsImported ?? 0;
}

// A dropped file is known to the page only by its bytes: the import reads a
// copy in the cache's staging folder, which is removed again afterwards.
const STAGING_DIR = "backup-tmp";
const IN_CACHE = { baseDir: "AppCache" } as const;
export const STAGING_CHUNK_BYTES = 8 * 1024 * 1024;

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
const bridgeCall: Call = (command, args) => nativeBridge().callMethod(command, args);

/** A dropped backup's copy in the staging folder: where it is, and how it goes again. */
export interface StagedBackup {
  path: string;
  remove(): Promise<void>;
}

/**
 * Copies a dropped backup into the staging folder in 8 MiB pieces, telling
 * the bytes copied so far. A failed copy leaves nothing behind.
 */
export async function stageBackupFile(file: Blob, onCopied?: (copied: number, total: number) => void, call: Call = bridgeCall): Promise<StagedBackup> {
  const name = `${STAGING_DIR}/import-${crypto.randomUUID()}.zip`;
  const remove = () => call("plugin:fs|remove", { path: name, options: IN_CACHE });
  await call("plugin:fs|mkdir", { path: STAGING_DIR, options: { ...IN_CACHE, recursive: true } });
  const rid = await call<number>("plugin:fs|open", { path: name, options: { ...IN_CACHE, write: true, create: true, truncate: true } });
  try {
    for (let offset = 0; offset < file.size; offset += STAGING_CHUNK_BYTES) {
      const piece = new Uint8Array(await file.slice(offset, offset + STAGING_CHUNK_BYTES).arrayBuffer());
      await call("plugin:fs|write", { rid, data: Array.from(piece) });
      onCopied?.(Math.min(offset + STAGING_CHUNK_BYTES, file.size), file.size);
    }
  } catch (error) {
    await call("plugin:resources|close", { rid }).catch(() => undefined);
    await remove().catch(() => undefined);
    throw error;
  }
  await call("plugin:resources|close", { rid });
  const cache = await call<string>("plugin:path|resolve_directory", { directory: "AppCache" });
  return {
    path: await call<string>("plugin:path|join", { paths: [cache, name] }),
    // The copy's own name: nothing outside the staging folder can be removed through it.
    remove: () => remove().then(() => undefined, (error) => logger.warn("[backup] removing the staged copy failed", error)),
  };
}

/** The backup file the member picks in the open dialog, or null when cancelled. */
export async function pickBackupFile(): Promise<string | null> {
  const picked = await nativeBridge().callMethod<string | null>("plugin:dialog|open", {
    options: { multiple: false, directory: false, filters: [{ name: "Tovix data export", extensions: ["zip"] }] },
  });
  return typeof picked === "string" && picked !== "" ? picked : null;
}

/** One backup to choose: when it was made, its messages and its size. */
export function LocalBackupRow({ backup, disabled, onChoose }: { backup: LocalBackup; disabled?: boolean; onChoose(path: string): void }) {
  const { t, i18n } = useTranslation();
  return (
    <button className="row" type="button" disabled={disabled} onClick={() => onChoose(backup.path)}>
      <strong>{formatDateTime(backupTime(backup), i18n.language)}</strong>
      <span className="muted">
        {" "}{t("backup.messages", "{{count}} messages", { count: backup.messageCount ?? 0, defaultValue_one: "{{count}} message" })} · {sizeText(backup.sizeBytes ?? 0)}
      </span>
    </button>
  );
}
