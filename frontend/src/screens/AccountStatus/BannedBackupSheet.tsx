import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { listen } from "../../bridge";
import { humanMessage } from "../../lib/errors";
import { nativeBridge } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { APP_FOLDER, BACKUP_CATEGORIES, exportBannedProfile, holdsProfileData, type Call } from "./bannedBackup";

// "Back up data" on the status screen of a banned account.

const call: Call = (cmd, args) => nativeBridge().callMethod(cmd, args);

/** Whether the backup can be offered: this device keeps the profile's database. */
export function useHoldsProfileData(profileId: string | null): boolean {
  const [holds, setHolds] = useState(false);
  useEffect(() => {
    setHolds(false);
    if (!profileId) return;
    let live = true;
    holdsProfileData(profileId, call)
      .then((yes) => live && setHolds(yes))
      .catch((e) => logger.warn("[BackupExportSheet] could not check the local database", e));
    return () => {
      live = false;
    };
  }, [profileId]);
  return holds;
}

interface Progress {
  table?: string;
  tableIndex?: number;
  tableCount?: number;
}

export function BannedBackupSheet({ profileId, onClose }: { profileId: string; onClose(): void }) {
  const { t } = useTranslation();
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(BACKUP_CATEGORIES.map((c) => c.id)));
  const [destination, setDestination] = useState<"downloads" | "picker">("downloads");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!busy) return;
    const unlisten = listen<Progress>("backup-export-progress", (e) => {
      if (e.payload && typeof e.payload === "object") setProgress(e.payload);
    });
    return () => void unlisten.then((stop) => stop());
  }, [busy]);

  const toggle = (id: string) =>
    setChosen((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const run = async () => {
    setError(null);
    if (chosen.size === 0) {
      setError(t("backup.export.no_category", "Choose at least one category to export."));
      return;
    }
    setBusy(true);
    setProgress(null);
    try {
      const done = await exportBannedProfile({
        profileId, destination,
        categories: BACKUP_CATEGORIES.map((c) => c.id).filter((id) => chosen.has(id)),
        saveDialogTitle: t("backup.export.save_title", "Save backup"),
      }, call);
      if (done === "downloads") setResult(t("backup.export.done_downloads", "Data exported to Downloads/{{appFolder}}.", { appFolder: APP_FOLDER }));
      else if (done === "picker") setResult(t("backup.export.done_picker", "Data exported to the chosen location."));
    } catch (e) {
      logger.warn("[BackupExportSheet] backup export failed", e);
      setError(humanMessage(e, t("backup.export.failed", "Failed to export data.")));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="fullscreen" role="dialog" aria-modal="true" aria-label={t("account_status.backup", "Back up data")}>
      <div className="card auth-form">
        <h2>{t("account_status.backup", "Back up data")}</h2>
        {result ? (
          <p role="status">{result}</p>
        ) : (
          <>
            <fieldset disabled={busy}>
              {BACKUP_CATEGORIES.map((c) => (
                <label key={c.id} className="check">
                  <input type="checkbox" checked={chosen.has(c.id)} onChange={() => toggle(c.id)} />
                  {t(c.key, c.label)}
                </label>
              ))}
            </fieldset>
            <fieldset disabled={busy}>
              <label className="check">
                <input type="radio" name="destination" checked={destination === "downloads"} onChange={() => setDestination("downloads")} />
                {t("backup.export.downloads", "Downloads folder")}
              </label>
              <label className="check">
                <input type="radio" name="destination" checked={destination === "picker"} onChange={() => setDestination("picker")} />
                {t("backup.export.picker", "Choose a location")}
              </label>
            </fieldset>
            {busy && (
              <p role="progressbar" aria-valuenow={progress?.tableIndex ?? 0} aria-valuemax={progress?.tableCount ?? 0}>
                {progress?.table ? tableLabel(progress.table, t) : t("backup.export.running", "Exporting…")}
              </p>
            )}
            {error && <p role="alert">{error}</p>}
            <button className="btn" type="button" disabled={busy} onClick={() => void run()}>{t("backup.export.start", "Export")}</button>
          </>
        )}
        <button className="btn ghost" type="button" disabled={busy} onClick={onClose}>{t("common.close", "Close")}</button>
      </div>
    </div>
  );
}

const TABLE_LABELS: Record<string, string> = {
  conversations: "Conversations", conversation_meta: "Conversation details", messages: "Chat messages",
  "media_files.chat": "Chat media", "media_files.drawer": "Drawer media", albums: "Albums", album_media: "Album media",
  avatars: "Profile pictures in chats", drawer_collections: "Drawer collections", settings: "Settings",
  saved_phrases: "Saved phrases", saved_locations: "Saved locations", sexual_health_prep_doses: "PrEP doses",
  sexual_health_encounters: "Encounters", sexual_health_appointments: "Appointments", sexual_health_sti_tests: "STI tests",
  own_profile_details: "Profile details", own_profile_photos: "Profile photos", own_blocked_profiles: "Blocked profiles",
  own_albums: "My albums", own_album_media: "My album media",
};

/** The label of a table the export is copying; unknown names show as they are. */
export function tableLabel(table: string, t: ReturnType<typeof useTranslation>["t"]): string {
  const label = TABLE_LABELS[table];
  return label ? t(`backup.tables.${table.replace(".", "_")}`, label) : table;
}
