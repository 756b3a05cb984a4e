import { useEffect, useState, type DragEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { FullScreen } from "../components/FullScreen";
import { conversations } from "../data/stores";
import { humanMessage } from "../lib/errors";
import { readKey, writeKey } from "../lib/storage";
import {
  importBackup, inspectBackup, InvalidBackupError, LocalBackupRow, localBackups, pickBackupFile, sizeText, stageBackupFile, type LocalBackup, type StagedBackup,
} from "./localBackups";
import { useWindowEvent } from "./guardSteps";
import { logger } from "../state/logger";
import { useSessionStatus } from "../state/SessionProvider";
import { showToast } from "./toasts";

// A member signing in on a device without their chats is offered the local
// backups, once.

const offeredKey = (id: string) => `qv-restore-offered-${id}`;

export function RestoreOfferStep({ userId, children }: { userId: string; children: ReactNode }) {
  const { t } = useTranslation();
  const { settingsReady } = useSessionStatus();
  const [backups, setBackups] = useState<LocalBackup[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState<{ copied: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [replay, setReplay] = useState(0);
  useWindowEvent("qv:replay-restore-offer", () => setReplay((n) => n + 1));

  useEffect(() => {
    if (!settingsReady) return;
    if (replay === 0 && readKey(offeredKey(userId)) === "true") return;
    let alive = true;
    void (async () => {
      const hasChats = replay === 0 && (await conversations().hasAny().catch(() => false));
      const list = hasChats ? [] : await localBackups();
      if (!alive) return;
      if (list.length === 0) writeKey(offeredKey(userId), "true");
      else setBackups(list);
    })();
    return () => {
      alive = false;
    };
  }, [settingsReady, userId, replay]);

  if (!backups || backups.length === 0) return <>{children}</>;
  const done = () => {
    writeKey(offeredKey(userId), "true");
    setBackups(null);
  };
  const failed = (e: unknown) => {
    logger.warn("[RestoreOffer] backup import failed", e);
    setError(e instanceof InvalidBackupError ? t("backup.invalid", "This file isn't a valid data export.") : humanMessage(e, t("backup.import_failed", "Failed to import data.")));
  };
  const restore = async (srcPath: string, staged?: StagedBackup) => {
    setBusy(true);
    setError(null);
    try {
      const inspected = await inspectBackup(srcPath);
      const count = await importBackup(srcPath, userId, inspected.categories ?? []);
      writeKey(offeredKey(userId), "true");
      showToast(t("backup.imported", "Imported {{count}} rows. Reloading…", { count, defaultValue_one: "Imported {{count}} row. Reloading…" }));
      setTimeout(() => window.location.reload(), 800);
    } catch (e) {
      failed(e);
    } finally {
      await staged?.remove();
      setBusy(false);
    }
  };
  const restoreDropped = async (file: File) => {
    setBusy(true);
    setError(null);
    let staged: StagedBackup;
    try {
      staged = await stageBackupFile(file, (done, total) => setCopied({ copied: done, total }));
    } catch (e) {
      setBusy(false);
      failed(e);
      return;
    } finally {
      setCopied(null);
    }
    await restore(staged.path, staged);
  };
  const drop = {
    onDragOver: (event: DragEvent<HTMLDivElement>) => {
      if (event.dataTransfer.types.includes("Files")) event.preventDefault();
    },
    onDrop: (event: DragEvent<HTMLDivElement>) => {
      const file = event.dataTransfer.files[0];
      if (!file) return;
      event.preventDefault();
      if (!busy) void restoreDropped(file);
    },
  };
  const pickFile = async () => {
    try {
      const picked = await pickBackupFile();
      if (picked) await restore(picked);
    } catch (e) {
      logger.warn("[RestoreOffer] could not open the file dialog", e);
    }
  };
  return (
    <FullScreen icon="🗂" title={t("backup.offer_title", "Restore your data?")} drop={drop}>
      <p>{t("backup.offer_body", "This device has backups of your chats. Pick one to restore, or skip for now.")}</p>
      <p className="muted">{t("backup.offer_drop", "You can also drop a backup file here.")}</p>
      {copied && (
        <p role="status">
          {t("backup.copying", "Reading the file… {{done}} of {{total}}", { done: sizeText(copied.copied), total: sizeText(copied.total) })}
        </p>
      )}
      <div className="list">
        {backups.map((b) => <LocalBackupRow key={b.path} backup={b} disabled={busy} onChoose={(path) => void restore(path)} />)}
      </div>
      {error && <p role="alert">{error}</p>}
      <div className="actions">
        <button className="btn ghost" type="button" disabled={busy} onClick={() => void pickFile()}>
          {t("backup.other_file", "Choose another file")}
        </button>
        <button className="btn ghost" type="button" disabled={busy} onClick={done}>{t("backup.skip", "Skip for now")}</button>
      </div>
    </FullScreen>
  );
}
