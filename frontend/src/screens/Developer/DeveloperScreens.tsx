import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { ScreenFrame } from "../../components/FullScreen";
import { showToast } from "../../app/toasts";
import { updateChannel } from "../../app/updateStart";
import { humanMessage } from "../../lib/errors";
import { nativeBridge } from "../../native/useNativeBridge";
import { featureAssignments } from "../../state/assignments";
import { exportLogs } from "../../state/logExport";
import { requestLog } from "../../state/requestLog";
import { wsLog } from "../../state/wsLog";
import type { AccountStatus } from "../../state/accountStatus";
import { useSession } from "../../state/SessionProvider";

// Developer screens: texts are English only.

const replays: { label: string; event: string }[] = [
  { label: "Replay Onboarding", event: "qv:replay-onboarding" },
  { label: "Inviter Question", event: "tovix:replay-inviter-prompt" },
  { label: "Profile Setup", event: "tovix:replay-profile-setup" },
  { label: "Restore Offer", event: "qv:replay-restore-offer" },
  { label: "Legal Agreements", event: "qv:show-legal-agreements" },
  { label: "Token Expired Screen", event: "qv:token-expired" },
  { label: "Account Warnings", event: "qv:show-account-warnings" },
  { label: "Test Reminder", event: "qv:replay-test-reminder" },
];

const DAY_MS = 86_400_000;
const timed = (reason: string, expiresAt: number) => ({
  kind: "timedBan" as const, region: null, reason, subReason: null, expiresAt, automated: false, agreementCompleted: false,
});
const banReplays: { label: string; status: () => AccountStatus }[] = [
  { label: "Ban Screen", status: () => ({ kind: "banned", profileId: null,
    info: { kind: "profile", message: "Banned", reason: "DRUG_SALES", subReason: null, automated: false, profileId: null } }) },
  { label: "Underage Ban Screen", status: () => ({ kind: "banned", profileId: null,
    info: { kind: "underage", message: "Banned", reason: null, subReason: null, automated: false, profileId: null } }) },
  { label: "Timed Ban Screen", status: () => ({ kind: "restriction", restriction: timed("MILD_INSULTS", Date.now() + 2 * DAY_MS) }) },
  { label: "Ban Agreement Screen", status: () => ({ kind: "restriction", restriction: timed("BOT_ACTIVITY", Date.now() - 60_000) }) },
];

async function saveLogs(): Promise<void> {
  try {
    const name = await exportLogs(nativeBridge().callMethod, updateChannel());
    showToast(`Saved to Downloads/Tovix/${name}`);
  } catch (error) {
    showToast(`Couldn't export the logs: ${humanMessage(error)}`);
  }
}

export function DeveloperSettingsScreen() {
  const session = useSession();
  return (
    <ScreenFrame title="Developer">
      <nav className="list">
        <Link to="/settings/api-inspector">
          <span>
            API Inspector<small>View request and response history for debugging.</small>
          </span>
        </Link>
        <Link to="/settings/ws-explorer">
          <span>
            WebSocket Explorer<small>Every realtime frame sent and received, live. Send your own commands too.</small>
          </span>
        </Link>
        <Link to="/settings/push-inspector">Push Inspector (FCM)</Link>
        <Link to="/settings/assignments">
          <span>
            Assignments &amp; Feature Flags<small>Server-side flags and A/B experiments assigned to this account.</small>
          </span>
        </Link>
      </nav>
      <div className="list">
        <button className="row" type="button" onClick={() => void saveLogs()}>
          <span>
            Export Logs<small>Saves recent warnings and errors as a JSON file to attach to a bug report.</small>
          </span>
        </button>
      </div>
      <h2>Replay</h2>
      <div className="list">
        {banReplays.map((r) => (
          <button key={r.label} className="row" type="button" onClick={() => session.showAccountStatus(r.status())}>
            {r.label}
          </button>
        ))}
      </div>
      <div className="list">
        {replays.map((r) => (
          <button key={r.event} className="row" type="button" onClick={() => window.dispatchEvent(new Event(r.event))}>
            {r.label}
          </button>
        ))}
      </div>
    </ScreenFrame>
  );
}

export function ApiInspectorScreen() {
  const entries = useSyncExternalStore(requestLog.subscribe, requestLog.entries);
  return (
    <ScreenFrame
      title="API Inspector"
      actions={<button className="btn secondary" type="button" onClick={requestLog.clear}>Clear</button>}
    >
      {entries.length === 0 && <p className="screen-empty">No requests yet.</p>}
      <div className="list">
        {entries.map((e) => (
          <details key={e.id} className="row">
            <summary>
              {e.method} {e.path} · {e.status ?? "failed"} · {e.durationMs} ms
            </summary>
            {e.requestBody && <pre className="log-entry">{e.requestBody}</pre>}
            {e.responseBody && <pre className="log-entry">{e.responseBody}</pre>}
            {e.error && <pre className="log-entry">{e.error}</pre>}
          </details>
        ))}
      </div>
    </ScreenFrame>
  );
}

export function WsExplorerScreen() {
  const entries = useSyncExternalStore(wsLog.subscribe, wsLog.entries);
  const state = useSyncExternalStore(wsLog.subscribeState, wsLog.state);
  return (
    <ScreenFrame title="WebSocket Explorer" actions={<span>{state}</span>}>
      {entries.length === 0 && <p className="screen-empty">No frames yet.</p>}
      <div className="list">
        {entries.map((e) => (
          <div key={e.id} className="row log-entry">
            {e.direction} {e.type} {e.ref ?? ""} {e.data}
          </div>
        ))}
      </div>
    </ScreenFrame>
  );
}

export function PushInspectorScreen() {
  return (
    <ScreenFrame title="Push Inspector (FCM)">
      <p className="screen-empty">No push events on this device.</p>
    </ScreenFrame>
  );
}

export function AssignmentsScreen() {
  const a = featureAssignments();
  const state = useSyncExternalStore((l) => a.subscribe(l), () => a.state());
  const { t } = useTranslation();
  return (
    <ScreenFrame
      title="Assignments & Feature Flags"
      actions={<button className="btn secondary" type="button" onClick={() => void a.load()}>{t("common.refresh", "Refresh")}</button>}
    >
      {(["public", "account", "flags"] as const).map((name) => (
        <section key={name}>
          <h2>{name}</h2>
          {state.sources[name].error && <p className="screen-empty">{state.sources[name].error}</p>}
          <div className="list">
            {state.sources[name].assignments.map((x) => (
              <div key={x.key} className="row">
                {x.key} = {x.value} <small>{x.type}</small>
              </div>
            ))}
          </div>
        </section>
      ))}
    </ScreenFrame>
  );
}
