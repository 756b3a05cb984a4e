import { useEffect, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { updateClient } from "../../app/updateStart";
import { isShellPresent } from "../../bridge";
import { APP_VERSION, BUILD_COMMIT } from "../../lib/appInfo";
import { humanMessage } from "../../lib/errors";
import { writeKey } from "../../lib/storage";
import { nativeBridge } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import {
  CHECKS_KEY, contributorChannel, manualCheck, programBuild, switchChannel, updateChannel, updateChecksEnabled, type ProgramBuild,
} from "../../state/programUpdate";

// The settings part of the front-end updater: the running versions, a check
// on demand, the automatic switches and the release channel.

const FAILURE_SHOWN_MS = 10_000;
const RELOAD_DELAY_MS = 800;

const invoke = <T,>(cmd: string, args?: Record<string, unknown>) => nativeBridge().callMethod<T>(cmd, args);

type Notice = { text: string; failure: boolean } | null;

/** What a failure says: its message, else its JSON text, else the given words. */
function failureText(error: unknown, fallback: string): string {
  const message = humanMessage(error, "");
  if (message) return message;
  try {
    const text = JSON.stringify(error);
    if (text !== undefined && text !== "{}") return text;
  } catch {
    // Not serialisable: the fallback below.
  }
  return fallback;
}

export function UpdateSettingsSection() {
  if (!isShellPresent()) return null;
  return <UpdateSettings />;
}

function UpdateSettings() {
  const { t } = useTranslation();
  const client = updateClient();
  const [program, setProgram] = useState<ProgramBuild | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const [checks, setChecks] = useState(updateChecksEnabled());
  const [auto, setAuto] = useState(client.autoInstall());
  const [channel, setChannel] = useState(updateChannel());
  const [handle, setHandle] = useState("");

  useEffect(() => void programBuild(invoke).then(setProgram), []);
  useEffect(() => {
    if (!notice?.failure) return;
    const timer = setTimeout(() => setNotice(null), FAILURE_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  const fail = (error: unknown, fallback: string) => {
    logger.warn("[hotswap] update settings:", error);
    setNotice({ text: failureText(error, fallback), failure: true });
  };
  const reloadSoon = () => setTimeout(() => window.location.reload(), RELOAD_DELAY_MS);

  const check = async () => {
    setBusy(true);
    setNotice(null);
    try {
      const outcome = await manualCheck(client, invoke);
      if (outcome.kind === "latest") setNotice({ text: t("settings.updates.latest", "You already have the latest version."), failure: false });
      else if (outcome.kind === "incompatible") {
        setNotice({ text: outcome.notes ?? t("settings.updates.incompatible", "This build is no longer compatible. Please download and install the latest version."), failure: false });
      } else if (outcome.kind === "failed") fail(outcome.error, t("settings.updates.failed", "Failed to check or apply update."));
    } finally {
      setBusy(false);
    }
  };

  const switchTo = async (next: string, texts: { switched: string; incompatible: string; failed: string }) => {
    setBusy(true);
    setNotice(null);
    try {
      const outcome = await switchChannel(client, invoke, next);
      setChannel(updateChannel());
      if (outcome.kind === "incompatible") setNotice({ text: outcome.notes ?? texts.incompatible, failure: false });
      else if (outcome.kind === "switched") {
        setNotice({ text: texts.switched, failure: false });
        reloadSoon();
      }
    } catch (error) {
      logger.warn("[hotswap] channel switch failed:", error);
      setNotice({ text: texts.failed, failure: true });
    } finally {
      setBusy(false);
    }
  };

  const chooseChannel = (next: string) => {
    if (next === channel) return;
    void switchTo(next, {
      switched: t("settings.updates.switched", "Switched to {{channel}}. Reloading…", { channel: next }),
      incompatible: t("settings.updates.incompatible", "This build is no longer compatible. Please download and install the latest version."),
      failed: t("settings.updates.switch_failed", "Failed to switch update environment."),
    });
  };

  const useContributor = (e: FormEvent) => {
    e.preventDefault();
    const next = contributorChannel(handle);
    if (!next) {
      setNotice({ text: t("settings.updates.contributor_invalid", "Enter a valid contributor code (letters, numbers, _ or -)."), failure: true });
      return;
    }
    const name = next.slice("contrib-".length);
    void switchTo(next, {
      switched: t("settings.updates.contributor_switched", "Switched to {{handle}}'s channel. No update available yet.", { handle: name }),
      incompatible: t("settings.updates.binary_required", "Binary update required."),
      failed: t("settings.updates.contributor_failed", "Failed to switch to contributor channel."),
    });
  };

  const programLine = program?.version ? `${program.version}${program.commit ? ` (${program.commit})` : ""}` : "…";
  return (
    <section className="list" aria-label={t("settings.updates.title", "Updates")}>
      <div className="row">
        <button className="btn" type="button" disabled={busy} onClick={() => void check()}>
          {t("settings.updates.check", "Check for Updates")}
        </button>
        <span className="muted">
          {t("settings.updates.app", "App {{version}}", { version: programLine })}
          {" · "}
          {t("settings.updates.frontend", "Frontend {{version}}", { version: `${APP_VERSION} (${BUILD_COMMIT})` })}
        </span>
      </div>
      {notice && <p role={notice.failure ? "alert" : "status"} className={notice.failure ? "error" : undefined}>{notice.text}</p>}
      <label className="row">
        <input type="checkbox" checked={checks} onChange={(e) => {
          setChecks(e.target.checked);
          writeKey(CHECKS_KEY, e.target.checked ? "true" : "false");
        }} />
        <span>
          {t("settings.updates.check_automatically", "Check Automatically")}
          <span className="muted"> {t("settings.updates.check_automatically_hint", "Looks for new versions at every app start. When off, it only checks when you tap “Check for Updates” above.")}</span>
        </span>
      </label>
      <label className="row">
        <input type="checkbox" checked={auto} onChange={(e) => {
          setAuto(e.target.checked);
          client.setAutoInstall(e.target.checked);
        }} />
        <span>
          {t("settings.updates.install_automatically", "Install Automatically")}
          <span className="muted"> {t("settings.updates.install_automatically_hint", "Installs new versions right away and reloads the app. When off, you'll be asked first.")}</span>
        </span>
      </label>
      <label className="row">
        <span>
          {t("settings.updates.channel", "Update Channel")}
          <span className="muted"> {t("settings.updates.channel_hint", "Which release track this app gets updates from.")}</span>
        </span>
        <select value={channel} disabled={busy} onChange={(e) => chooseChannel(e.target.value)}>
          <option value="main">{t("settings.updates.channel_main", "Stable")}</option>
          <option value="development">{t("settings.updates.channel_development", "Development")}</option>
          {channel.startsWith("contrib-") && <option value={channel}>{channel}</option>}
        </select>
      </label>
      <form className="row" onSubmit={useContributor}>
        <label>
          {t("settings.updates.contributor", "Contributor Channel")}
          <span className="muted"> {t("settings.updates.contributor_hint", "Receive experimental builds from a community contributor's channel. Use at your own risk.")}</span>
          <input value={handle} onChange={(e) => setHandle(e.target.value)} aria-label={t("settings.updates.contributor", "Contributor Channel")} />
        </label>
        <button className="btn" type="submit" disabled={busy}>{t("settings.updates.contributor_use", "Switch")}</button>
      </form>
    </section>
  );
}

