import { useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate } from "react-router";
import { ScreenFrame } from "../../components/FullScreen";
import { showToast } from "../../app/toasts";
import { updateChannel } from "../../state/programUpdate";
import { humanMessage } from "../../lib/errors";
import { nativeBridge } from "../../native/useNativeBridge";
import { featureAssignments } from "../../state/assignments";
import { exportLogs } from "../../state/logExport";
import { requestLog } from "../../state/requestLog";
import { wsLog } from "../../state/wsLog";
import { sendOverChannel } from "../../state/chatSocket";
import type { AccountStatus } from "../../state/accountStatus";
import { useSessionActions } from "../../state/SessionProvider";
import { FormField } from "../../components/FormField";
import { SEASONAL_THEMES, type SeasonalSetting, type SeasonalTheme } from "../../lib/seasonal";
import { usePreferences } from "../../state/PreferencesProvider";
import { readSeasonalSettings, writeSeasonalSetting } from "../../state/seasonalSettings";
import { readKey, removeKey, writeKey } from "../../lib/storage";
import { IOS_GLASS_KEY, NAV_STYLE_CHANGED_EVENT } from "../../lib/navigation";
import { PREVIEW_EVENT as RISK_COUNTRY_PREVIEW_EVENT } from "../Safety/StaySafeSheet";
import { MapIntroCard } from "../Map/MapIntro";
import { GESTURES_INTRO_KEY } from "../Browse/gridGestures";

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
  { label: "Risk Country Warning", event: RISK_COUNTRY_PREVIEW_EVENT },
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

const SEASONAL_NAMES: Record<SeasonalTheme, string> = { halloween: "Halloween", christmas: "Christmas", valentines: "Valentine's" };

function SeasonalOverlaySettings() {
  const [settings, setSettings] = useState(readSeasonalSettings);
  const choose = (theme: SeasonalTheme, setting: SeasonalSetting) => {
    writeSeasonalSetting(theme, setting);
    setSettings(readSeasonalSettings());
  };
  return (
    <fieldset className="list">
      <legend>
        Seasonal Overlays<small>Force seasonal themes on outside their dates, or turn them off.</small>
      </legend>
      {SEASONAL_THEMES.map((theme) => (
        <FormField key={theme} label={SEASONAL_NAMES[theme]}>
          {(p) => (
            <select {...p} className="field" value={settings[theme]} onChange={(e) => choose(theme, e.target.value as SeasonalSetting)}>
              <option value="auto">Auto</option>
              <option value="on">On</option>
              <option value="off">Off</option>
            </select>
          )}
        </FormField>
      ))}
    </fieldset>
  );
}

function IosBottomBarSwitch() {
  const [on, setOn] = useState(() => readKey(IOS_GLASS_KEY) === "true");
  const change = (next: boolean) => {
    writeKey(IOS_GLASS_KEY, String(next));
    setOn(next);
    window.dispatchEvent(new Event(NAV_STYLE_CHANGED_EVENT));
  };
  return (
    <label className="check">
      <input type="checkbox" checked={on} onChange={(e) => change(e.target.checked)} />
      <span>
        iOS Bottom Bar
        <small>Shows the floating bottom bar in its iOS glass look. Needs the Floating bar style and, on desktop, a window narrow enough for the bottom bar.</small>
      </span>
    </label>
  );
}

export function DeveloperSettingsScreen() {
  const session = useSessionActions();
  const { showDebugInfo, setPreferences } = usePreferences();
  // The map's introduction as a member first sees it; an answer here saves nothing.
  const [mapIntroShown, setMapIntroShown] = useState(false);
  const navigate = useNavigate();
  return (
    <ScreenFrame title="Developer">
      <div className="list">
        <label className="check">
          <input type="checkbox" checked={showDebugInfo} onChange={(e) => void setPreferences({ showDebugInfo: e.target.checked })} />
          <span>
            Show Debug Overlays<small>Displays source (cache/network) info in the grid.</small>
          </span>
        </label>
        <IosBottomBarSwitch />
      </div>
      <SeasonalOverlaySettings />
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
        <button className="row" type="button" onClick={() => { removeKey(GESTURES_INTRO_KEY); navigate("/"); }}>Grid Gestures Intro</button>
        <button className="row" type="button" aria-expanded={mapIntroShown} onClick={() => setMapIntroShown(true)}>Map Onboarding</button>
      </div>
      {mapIntroShown && (
        <div className="developer-preview">
          <MapIntroCard onAnswer={() => setMapIntroShown(false)} />
        </div>
      )}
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

type CommandResult = { ok: true; text: string } | { ok: false; field: "type" | "data" | null; text: string };

/** Reads the command the developer typed: a type and its data as JSON text. */
function readTypedCommand(type: string, dataText: string): { type: string; data: unknown } | { field: "type" | "data"; error: string } {
  const name = type.trim();
  if (name === "") return { field: "type", error: "Enter a command type." };
  try {
    return { type: name, data: JSON.parse(dataText) };
  } catch (error) {
    return { field: "data", error: `The data is not valid JSON: ${error instanceof Error ? error.message : String(error)}` };
  }
}

/** Sends one command over the real-time channel; its frame and the answer show in the log. */
function CommandForm() {
  const [type, setType] = useState("");
  const [data, setData] = useState("{}");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<CommandResult | null>(null);
  const send = async () => {
    const command = readTypedCommand(type, data);
    if ("error" in command) {
      setResult({ ok: false, field: command.field, text: command.error });
      return;
    }
    setBusy(true);
    setResult(null);
    try {
      const answer = await sendOverChannel(command.type, command.data);
      setResult({ ok: true, text: JSON.stringify(answer ?? null, null, 2) });
    } catch (error) {
      setResult({ ok: false, field: null, text: `Couldn't send: ${humanMessage(error)}` });
    } finally {
      setBusy(false);
    }
  };
  const errorOf = (field: "type" | "data") => (result && !result.ok && result.field === field ? result.text : undefined);
  return (
    <form className="list" onSubmit={(e) => { e.preventDefault(); void send(); }}>
      <FormField label="Command type" error={errorOf("type")}>
        {(p) => <input {...p} className="field" value={type} placeholder="presence.get" onChange={(e) => setType(e.target.value)} />}
      </FormField>
      <FormField label="Data (JSON)" error={errorOf("data")}>
        {(p) => <textarea {...p} className="field log-entry" rows={4} value={data} onChange={(e) => setData(e.target.value)} />}
      </FormField>
      <button className="btn" type="submit" disabled={busy}>{busy ? "Sending…" : "Send"}</button>
      {result && !result.ok && result.field === null && <p className="field-error" role="alert">{result.text}</p>}
      {result?.ok && <pre className="log-entry" aria-label="Answer">{result.text}</pre>}
    </form>
  );
}

export function WsExplorerScreen() {
  const entries = useSyncExternalStore(wsLog.subscribe, wsLog.entries);
  const state = useSyncExternalStore(wsLog.subscribeState, wsLog.state);
  return (
    <ScreenFrame title="WebSocket Explorer" actions={<span>{state}</span>}>
      <CommandForm />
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
