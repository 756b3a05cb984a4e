import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { listen } from "../../bridge";
import { recordOwnBlockList } from "../../app/restoreService";
import { useDialogFocus } from "../../components/useDialogFocus";
import { humanMessage } from "../../lib/errors";
import { serviceImageUrl } from "../../lib/mediaUrl";
import { nativeBridge, profileApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { randomMediaName } from "../../state/ownMirror";
import { mediaOrigin } from "../../state/pictures";
import {
  APP_FOLDER, BACKUP_CATEGORIES, exportProfileBackup, OFFLINE_CATEGORIES, holdsProfileData, progressFraction, type BackupProgress, type Call,
} from "./bannedBackup";

// The export sheet: "Back up data" on the status screen of a banned account
// (offline), and the export of the settings' "Data" section.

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

export function BannedBackupSheet({ profileId, onClose }: { profileId: string; onClose(): void }) {
  return <BackupExportSheet profileId={profileId} offline onClose={onClose} />;
}

export function BackupExportSheet({ profileId, offline, onClose }: { profileId: string; offline: boolean; onClose(): void }) {
  const { t } = useTranslation();
  const offered = offline ? OFFLINE_CATEGORIES : BACKUP_CATEGORIES;
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(offered.map((c) => c.id)));
  const [destination, setDestination] = useState<"downloads" | "picker">("downloads");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const ref = useDialogFocus<HTMLDivElement>(busy ? undefined : onClose);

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
    // Listening before the export starts, so its first tables are not missed.
    const stopListening = await listen<BackupProgress>("backup-export-progress", (e) => {
      if (e.payload && typeof e.payload === "object") setProgress(e.payload);
    });
    try {
      // Blocks made since the profile started reach the export too.
      if (!offline && chosen.has("blocked_profiles")) await recordOwnBlockList(() => true);
      const done = await exportProfileBackup({
        profileId, destination, offline,
        categories: offered.map((c) => c.id).filter((id) => chosen.has(id)),
        saveDialogTitle: t("backup.export.save_title", "Save backup"),
        favorites: () => profileApi().getFavorites(),
        pictureUrl: (hash) => (mediaOrigin() ? serviceImageUrl(mediaOrigin(), hash, "1024x1024") : null),
        randomName: randomMediaName,
      }, call);
      if (done === "downloads") setResult(t("backup.export.done_downloads", "Data exported to Downloads/{{appFolder}}.", { appFolder: APP_FOLDER }));
      else if (done === "picker") setResult(t("backup.export.done_picker", "Data exported to the chosen location."));
    } catch (e) {
      logger.warn("[BackupExportSheet] backup export failed", e);
      setError(humanMessage(e, t("backup.export.failed", "Failed to export data.")));
    } finally {
      stopListening();
      setBusy(false);
    }
  };

  return (
    <div ref={ref} className="fullscreen" role="dialog" aria-modal="true" aria-label={t("account_status.backup", "Back up data")} tabIndex={-1}>
      <div className="card auth-form">
        <h2>{t("account_status.backup", "Back up data")}</h2>
        {result ? (
          <p role="status">{result}</p>
        ) : (
          <>
            <fieldset disabled={busy}>
              {offered.map((c) => (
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
            {busy && <BackupProgressBar progress={progress} running={t("backup.export.running", "Exporting…")} />}
            {error && <p role="alert">{error}</p>}
            <button className="btn" type="button" disabled={busy} onClick={() => void run()}>{t("backup.export.start", "Export")}</button>
          </>
        )}
        <button className="btn ghost" type="button" disabled={busy} onClick={onClose}>{t("common.close", "Close")}</button>
      </div>
    </div>
  );
}

const TABLE_LABELS: Record<string, { key: string; label: string }> = {
  conversations: { key: "backup.tables.conversations", label: "Conversations" },
  conversation_meta: { key: "backup.tables.conversation_meta", label: "Conversation details" },
  messages: { key: "backup.tables.messages", label: "Chat messages" },
  "media_files.chat": { key: "backup.tables.media_files_chat", label: "Chat media" },
  "media_files.drawer": { key: "backup.tables.media_files_drawer", label: "Drawer media" },
  albums: { key: "backup.tables.albums", label: "Albums" },
  album_media: { key: "backup.tables.album_media", label: "Album media" },
  avatars: { key: "backup.tables.avatars", label: "Profile pictures in chats" },
  drawer_collections: { key: "backup.tables.drawer_collections", label: "Drawer collections" },
  settings: { key: "backup.tables.settings", label: "Settings" },
  saved_phrases: { key: "backup.tables.saved_phrases", label: "Saved phrases" },
  saved_locations: { key: "backup.tables.saved_locations", label: "Saved locations" },
  sexual_health_prep_doses: { key: "backup.tables.sexual_health_prep_doses", label: "PrEP doses" },
  sexual_health_encounters: { key: "backup.tables.sexual_health_encounters", label: "Encounters" },
  sexual_health_appointments: { key: "backup.tables.sexual_health_appointments", label: "Appointments" },
  sexual_health_sti_tests: { key: "backup.tables.sexual_health_sti_tests", label: "STI tests" },
  own_profile_details: { key: "backup.tables.own_profile_details", label: "Profile details" },
  own_profile_photos: { key: "backup.tables.own_profile_photos", label: "Profile photos" },
  own_blocked_profiles: { key: "backup.tables.own_blocked_profiles", label: "Blocked profiles" },
  own_albums: { key: "backup.tables.own_albums", label: "My albums" },
  own_album_media: { key: "backup.tables.own_album_media", label: "My album media" },
};

/** The table being copied and the share done; indeterminate until it can be told. */
export function BackupProgressBar({ progress, running }: { progress: BackupProgress | null; running: string }) {
  const { t } = useTranslation();
  const fraction = progressFraction(progress);
  const percent = fraction === null ? undefined : Math.round(fraction * 100);
  return (
    <div role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <progress max={100} value={percent} aria-hidden="true" />
      <span>{progress?.table ? tableLabel(progress.table, t) : running}</span>
    </div>
  );
}

/** The label of a table the export is copying; unknown names show as they are. */
export function tableLabel(table: string, t: ReturnType<typeof useTranslation>["t"]): string {
  const label = TABLE_LABELS[table];
  return label ? t(label.key, label.label) : table;
}
