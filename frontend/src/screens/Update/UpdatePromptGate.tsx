import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { updateClient } from "../../app/updateStart";
import { FullScreen } from "../../components/FullScreen";
import { nativeBridge } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { readVersionText } from "../../state/updateClient";
import { formatDateTime } from "../../lib/timeFormat";

// While a new page bundle waits for the member's choice. Everything behind
// stays mounted, only hidden.

export function UpdatePromptGate({ children }: { children: ReactNode }) {
  const client = updateClient();
  const pending = useSyncExternalStore(client.pending.subscribe, client.pending.get);
  return (
    <>
      <div hidden={pending !== null} style={{ display: pending ? "none" : "contents" }}>{children}</div>
      {pending && <UpdatePrompt version={pending.version} autoStart={pending.autoStart === true} />}
    </>
  );
}

function UpdatePrompt({ version, autoStart }: { version: string; autoStart: boolean }) {
  const { t, i18n } = useTranslation();
  const client = updateClient();
  const progress = useSyncExternalStore(client.progress.subscribe, client.progress.get);
  const [installed, setInstalled] = useState<string | null>(null);
  const [auto, setAuto] = useState(client.autoInstall());
  const [failed, setFailed] = useState(false);
  const [finished, setFinished] = useState(false);
  const next = readVersionText(version);

  useEffect(() => {
    void nativeBridge().callMethod<{ version?: string | null }>("plugin:hotswap|hotswap_current_version")
      .then((v) => setInstalled(typeof v?.version === "string" ? v.version : null), () => setInstalled(null));
  }, []);

  const install = async () => {
    setFailed(false);
    try {
      await client.install();
      setFinished(true);
      setTimeout(() => window.location.reload(), 600);
    } catch (error) {
      logger.warn("[hotswap] Confirmed update failed:", error);
      setFailed(true);
    }
  };
  useEffect(() => {
    if (autoStart) void install();
    // Starts once, when the prompt opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const busy = progress.phase === "downloading" || progress.phase === "installing";
  let status: string | null = null;
  if (finished) status = t("update.installed", "Update installed. Reloading…");
  else if (progress.phase === "installing") status = t("update.installing", "Installing…");
  else if (progress.phase === "downloading") {
    status = progress.total
      ? t("update.downloading_percent", "Downloading… {{percent}}%", { percent: Math.min(100, Math.round((progress.downloaded / progress.total) * 100)) })
      : t("update.downloading", "Downloading…");
  }
  const shownInstalled = installed ? readVersionText(installed).shown : null;
  return (
    <FullScreen icon="⬇" title={t("update.title", "Update Available")}>
      <p>{t("update.body", "A new version of the app interface is ready to download. It only takes a moment and the app reloads afterwards.")}</p>
      {shownInstalled && shownInstalled !== next.shown && (
        <p><strong>{t("update.installed_build", "Installed build")}</strong> {shownInstalled}</p>
      )}
      <p>
        <strong>{t("update.new_build", "New build")}</strong> {next.shown}
        {next.builtAt !== null && <span className="muted"> · {formatDateTime(next.builtAt, i18n.language)}</span>}
      </p>
      <label className="check">
        <input type="checkbox" checked={auto} onChange={(e) => {
          setAuto(e.target.checked);
          client.setAutoInstall(e.target.checked);
        }} />
        {t("update.auto", "Install automatically")}
        <span className="muted"> {t("update.auto_hint", "Install future frontend updates without asking.")}</span>
      </label>
      {status && <p role="status">{status}</p>}
      {failed && <p role="alert">{t("update.failed", "The update couldn't be downloaded. Check your connection and try again.")}</p>}
      <div className="actions">
        <button className="btn" type="button" disabled={busy || finished} onClick={() => void install()}>
          {failed ? t("update.retry", "Try again") : t("update.now", "Update now")}
        </button>
        <button className="btn ghost" type="button" disabled={busy || finished} onClick={() => client.pending.set(null)}>
          {t("update.later", "Later")}
        </button>
      </div>
    </FullScreen>
  );
}
