import { useState } from "react";
import { useTranslation } from "react-i18next";
import { listen } from "../../bridge";
import {
  groupByOwner, importBackup, inspectBackup, InvalidBackupError, LocalBackupRow, localBackups, pickBackupFile, type BackupInspection,
  type LocalBackup,
} from "../../app/localBackups";
import { showToast } from "../../app/toasts";
import { humanMessage } from "../../lib/errors";
import { logger } from "../../state/logger";
import { useSavedAccountProfiles } from "../../state/savedAccountProfiles";
import { useSession } from "../../state/SessionProvider";
import { BackupExportSheet, BackupProgressBar } from "../AccountStatus/BannedBackupSheet";
import { BACKUP_CATEGORIES, type BackupProgress } from "../AccountStatus/bannedBackup";
import { RestoreTasksSection } from "./RestoreTasksSection";

// "Backup & Restore" in the settings' "Data" section: export the signed-in
// profile's data, and import a backup into it from this device's backups or
// from a chosen file.

type Step =
  | { kind: "idle" }
  | { kind: "choosing"; backups: LocalBackup[] }
  | { kind: "confirming"; srcPath: string; inspection: BackupInspection; chosen: Set<string> }
  | { kind: "importing"; progress: BackupProgress | null };

export function DataBackupSection() {
  const { t } = useTranslation();
  const { userId } = useSession();
  const [exporting, setExporting] = useState(false);
  const [step, setStep] = useState<Step>({ kind: "idle" });
  const [error, setError] = useState<string | null>(null);
  const names = useSavedAccountProfiles();
  if (!userId) return null;

  const invalid = () => t("backup.invalid", "This file isn't a valid data export.");

  const choose = async (srcPath: string) => {
    setError(null);
    try {
      const inspection = await inspectBackup(srcPath);
      setStep({ kind: "confirming", srcPath, inspection, chosen: new Set(inspection.categories ?? []) });
    } catch (e) {
      logger.warn("[SettingsDataPage] backup inspection failed", e);
      setStep({ kind: "idle" });
      setError(e instanceof InvalidBackupError ? invalid() : humanMessage(e, t("backup.import_failed", "Failed to import data.")));
    }
  };

  const pickFile = async () => {
    try {
      const picked = await pickBackupFile();
      if (picked) await choose(picked);
    } catch (e) {
      logger.warn("[SettingsDataPage] could not open the file dialog", e);
    }
  };

  const startImport = async () => {
    setError(null);
    const backups = await localBackups();
    if (backups.length > 0) setStep({ kind: "choosing", backups });
    else await pickFile();
  };

  const runImport = async (srcPath: string, categories: string[]) => {
    setStep({ kind: "importing", progress: null });
    const stopListening = await listen<BackupProgress>("backup-import-progress", (e) => {
      if (e.payload && typeof e.payload === "object") setStep({ kind: "importing", progress: e.payload });
    });
    try {
      const count = await importBackup(srcPath, userId, categories);
      showToast(t("backup.imported", "Imported {{count}} rows. Reloading…", { count, defaultValue_one: "Imported {{count}} row. Reloading…" }));
      setTimeout(() => window.location.reload(), 800);
    } catch (e) {
      logger.warn("[SettingsDataPage] backup import failed", e);
      setStep({ kind: "idle" });
      setError(e instanceof InvalidBackupError ? invalid() : humanMessage(e, t("backup.import_failed", "Failed to import data.")));
    } finally {
      stopListening();
    }
  };

  const ownerTitle = (ownerId: string) =>
    names[ownerId]?.displayName || t("settings.accounts.profile", "Profile {{id}}", { id: ownerId || "?" });
  const categoryLabel = (id: string) => {
    const known = BACKUP_CATEGORIES.find((c) => c.id === id);
    return known ? t(known.key, known.label) : id;
  };

  return (
    <section className="list" aria-label={t("settings.data.backup_title", "Backup & Restore")}>
      <h2>{t("settings.data.backup_title", "Backup & Restore")}</h2>
      <button className="row" type="button" disabled={step.kind === "importing"} onClick={() => setExporting(true)}>
        {t("settings.data.export", "Export data")}
      </button>
      <button className="row" type="button" disabled={step.kind === "importing"} onClick={() => void startImport()}>
        {t("settings.data.import", "Import data")}
      </button>

      {step.kind === "choosing" && (
        <div className="list" aria-label={t("settings.data.local_backups", "Backups on this device")}>
          {groupByOwner(step.backups, userId).map((group) => (
            <div key={group.ownerId} role="group" aria-label={ownerTitle(group.ownerId)}>
              <h3>{ownerTitle(group.ownerId)}</h3>
              {group.backups.map((b) => <LocalBackupRow key={b.path} backup={b} onChoose={(path) => void choose(path)} />)}
            </div>
          ))}
          <button className="btn ghost" type="button" onClick={() => void pickFile()}>{t("backup.other_file", "Choose another file")}</button>
          <button className="btn ghost" type="button" onClick={() => setStep({ kind: "idle" })}>{t("common.cancel", "Cancel")}</button>
        </div>
      )}

      {step.kind === "confirming" && (
        <div className="list" role="dialog" aria-label={t("settings.data.import_title", "Import a backup")}>
          {step.inspection.fromOtherApp && (
            <p>
              {t("backup.other_app", "This backup is from another app. Only your own data comes over: profile, photos, drawer, albums and your settings. Chats, favorites, notes and blocks are about people who aren't on {{appName}}, so they stay out.", { appName: "Tovix" })}
            </p>
          )}
          <fieldset>
            {(step.inspection.categories ?? []).map((id) => (
              <label key={id} className="check">
                <input type="checkbox" checked={step.chosen.has(id)} onChange={() => {
                  const chosen = new Set(step.chosen);
                  if (chosen.has(id)) chosen.delete(id);
                  else chosen.add(id);
                  setStep({ ...step, chosen });
                }} />
                {categoryLabel(id)}
              </label>
            ))}
          </fieldset>
          <button className="btn" type="button" disabled={step.chosen.size === 0}
            onClick={() => void runImport(step.srcPath, (step.inspection.categories ?? []).filter((id) => step.chosen.has(id)))}>
            {t("settings.data.import_start", "Import")}
          </button>
          <button className="btn ghost" type="button" onClick={() => setStep({ kind: "idle" })}>{t("common.cancel", "Cancel")}</button>
        </div>
      )}

      {step.kind === "importing" && <BackupProgressBar progress={step.progress} running={t("backup.import_running", "Importing…")} />}
      {error && <p role="alert">{error}</p>}
      {exporting && <BackupExportSheet profileId={userId} offline={false} onClose={() => setExporting(false)} />}
      <RestoreTasksSection />
    </section>
  );
}
