import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { FullScreen } from "../components/FullScreen";
import { conversations } from "../data/stores";
import { pageDatabases } from "../data/profileDb";
import { humanMessage } from "../lib/errors";
import { readKey, writeKey } from "../lib/storage";
import { nativeBridge } from "../native/useNativeBridge";
import { useWindowEvent } from "./guardSteps";
import { logger } from "../state/logger";
import { useSession } from "../state/SessionProvider";
import { showToast } from "./toasts";

// A member signing in on a device without their chats is offered the local
// backups, once.

interface LocalBackup {
  path: string;
  fileName: string;
  sizeBytes: number;
  modifiedAt: number;
  exportedAt: number;
  ownerUserId: string | null;
  messageCount: number;
}

const offeredKey = (id: string) => `qv-restore-offered-${id}`;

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

async function localBackups(): Promise<LocalBackup[]> {
  try {
    const list = await nativeBridge().callMethod<unknown>("list_local_backups");
    return Array.isArray(list) ? (list as LocalBackup[]).filter((b) => typeof b?.path === "string") : [];
  } catch {
    return [];
  }
}

export function RestoreOfferStep({ userId, children }: { userId: string; children: ReactNode }) {
  const { t } = useTranslation();
  const { settingsReady } = useSession();
  const [backups, setBackups] = useState<LocalBackup[] | null>(null);
  const [busy, setBusy] = useState(false);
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
  const restore = async (srcPath: string) => {
    setBusy(true);
    setError(null);
    try {
      const inspected = await nativeBridge().callMethod<{ ok?: boolean; categories?: string[]; error?: string }>("inspect_backup_file", { srcPath });
      if (!inspected?.ok) throw new Error(inspected?.error || t("backup.invalid", "This file isn't a valid backup."));
      const result = await nativeBridge().callMethod<{ ok?: boolean; rowsImported?: number; error?: string }>("import_backup_from_file", {
        dbFileName: pageDatabases().fileName(), ownerUserId: userId, srcPath, categories: inspected.categories ?? [],
      });
      if (!result?.ok) throw new Error(result?.error || t("backup.invalid", "This file isn't a valid backup."));
      writeKey(offeredKey(userId), "true");
      showToast(t("backup.imported", "Imported {{count}} rows. Reloading…", { count: result.rowsImported ?? 0 }));
      setTimeout(() => window.location.reload(), 800);
    } catch (e) {
      logger.warn("[RestoreOffer] backup import failed", e);
      setError(humanMessage(e, t("backup.import_failed", "Failed to import data.")));
    } finally {
      setBusy(false);
    }
  };
  const pickFile = async () => {
    try {
      const picked = await nativeBridge().callMethod<string | null>("plugin:dialog|open", {
        options: { multiple: false, directory: false, filters: [{ name: "Tovix data export", extensions: ["zip"] }] },
      });
      if (typeof picked === "string" && picked !== "") await restore(picked);
    } catch (e) {
      logger.warn("[RestoreOffer] could not open the file dialog", e);
    }
  };
  return (
    <FullScreen icon="🗂️" title={t("backup.offer_title", "Restore your data?")}>
      <p>{t("backup.offer_body", "This device has backups of your chats. Pick one to restore, or skip for now.")}</p>
      <div className="list">
        {backups.map((b) => (
          <button key={b.path} className="row" type="button" disabled={busy} onClick={() => void restore(b.path)}>
            <strong>{new Date(b.exportedAt > 0 ? b.exportedAt : b.modifiedAt).toLocaleString()}</strong>
            <span className="muted">
              {" "}{t("backup.messages", "{{count}} messages", { count: b.messageCount ?? 0 })} · {sizeText(b.sizeBytes ?? 0)}
            </span>
          </button>
        ))}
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
