import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { createCallApi } from "../../api/callApi";
import { translate } from "../../app/i18n";
import { createStore } from "../../lib/store";
import { showToast } from "../../app/toasts";
import { nativeBridge, profileApi } from "../../native/useNativeBridge";
import { CallManager, type CallState } from "../../state/calls/callManager";
import { CallSession, type TrackPlayer } from "../../state/calls/callSession";
import { logger } from "../../state/logger";
import { usePreferences } from "../../state/PreferencesProvider";
import { pictureUrl } from "../../state/pictures";
import { useSessionStatus } from "../../state/SessionProvider";
import { CallRinging } from "./CallRinging";

// The call overlay, mounted once by the page shell: it owns the page's call
// manager while mounted, so that the chat menu can start a call.

const HISTORY_MARK = "qvCallOverlay";

let mounted: CallManager | null = null;

/** Whether this web view can hold a call at all. */
export function hasPeerConnection(): boolean {
  return typeof window !== "undefined" && typeof (window as { RTCPeerConnection?: unknown }).RTCPeerConnection === "function";
}

export function startOutgoingCall(profileId: string, displayName: string, imageHash: string | null): void {
  if (!mounted) {
    logger.warn("[video-call] startOutgoingCall called before VideoCallManager mounted");
    return;
  }
  void mounted.startOutgoing(profileId, displayName, imageHash);
}

const allowance = createStore<number | null>(null);

/** The remaining call allowance in seconds, when known. */
export function useCallAllowance(): number | null {
  return useSyncExternalStore(allowance.subscribe, allowance.get);
}

function elapsed(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

function Player({ player, label }: { player: TrackPlayer | null; label: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (player && box.current) player.attachTo(box.current);
  }, [player]);
  return <div ref={box} className="call-video" aria-label={label} />;
}

export function VideoCallManager() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const prefs = usePreferences();
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  const userRef = useRef(userId);
  userRef.current = userId;

  const [manager] = useState(() => new CallManager({
    api: createCallApi(nativeBridge().api, translate),
    createSession: (url, handlers, facing) => new CallSession(url, handlers, facing),
    hasPeerConnection,
    userId: () => userRef.current,
    startWithCamera: () => prefsRef.current.startCallsWithCameraOn,
    facing: () => prefsRef.current.defaultCallCamera,
    loadProfile: async (id) => {
      const detail = await profileApi().getProfileDetail(id) as { displayName?: unknown; primaryMediaHash?: unknown };
      return {
        displayName: typeof detail.displayName === "string" ? detail.displayName : null,
        imageHash: typeof detail.primaryMediaHash === "string" ? detail.primaryMediaHash : null,
      };
    },
    toast: (text, durationMs) => showToast(text, durationMs),
    history: {
      push: () => window.history.pushState({ ...(window.history.state ?? {}), [HISTORY_MARK]: true }, ""),
      isOnTop: () => window.history.state?.[HISTORY_MARK] === true,
      back: () => window.history.back(),
    },
    timers: { set: (work, ms) => setTimeout(work, ms), clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>), now: () => Date.now() },
    warn: (message, error) => logger.warn(message, error),
    t: translate,
    onAllowance: (seconds) => allowance.set(seconds),
  }));

  useEffect(() => {
    mounted = manager;
    const incoming = (e: Event) => manager.onIncoming((e as CustomEvent).detail ?? {});
    const ended = (e: Event) => manager.onEnded((e as CustomEvent).detail ?? {});
    const back = () => manager.onPopState();
    window.addEventListener("qv:video-call-incoming", incoming);
    window.addEventListener("qv:video-call-ended", ended);
    window.addEventListener("popstate", back);
    return () => {
      if (mounted === manager) mounted = null;
      window.removeEventListener("qv:video-call-incoming", incoming);
      window.removeEventListener("qv:video-call-ended", ended);
      window.removeEventListener("popstate", back);
      void manager.end();
    };
  }, [manager]);

  // The allowance belongs to the signed-in member; signing out ends a call.
  useEffect(() => {
    allowance.set(null);
    if (userId) void manager.loadAllowance();
    else void manager.end();
  }, [userId, manager]);

  const state = useSyncExternalStore(manager.subscribe, manager.get);
  if (state.phase === "idle" || !state.call) return null;
  return <CallOverlay state={state} manager={manager} t={t} />;
}

type Corner = "top-left" | "top-right" | "bottom-left" | "bottom-right";
const DRAG_THRESHOLD_PX = 6;

/** The corner nearest to where the tile was let go, by its centre. */
function nearestCorner(x: number, y: number, width: number, height: number): Corner {
  return `${y < height / 2 ? "top" : "bottom"}-${x < width / 2 ? "left" : "right"}` as Corner;
}

// The small video: a tap swaps the two videos; a drag past a few pixels
// moves it, and letting go snaps it to the nearest corner.
function SmallTile({ label, onTap, children }: { label: string; onTap: () => void; children: React.ReactNode }) {
  const [corner, setCorner] = useState<Corner>("bottom-right");
  const [offset, setOffset] = useState<{ x: number; y: number } | null>(null);
  const start = useRef<{ x: number; y: number; dragging: boolean } | null>(null);
  const dragged = useRef(false);
  return (
    <button type="button" className="call-tile" data-corner={corner} aria-label={label}
      style={offset ? { transform: `translate(${offset.x}px, ${offset.y}px)` } : undefined}
      onPointerDown={(e) => {
        start.current = { x: e.clientX, y: e.clientY, dragging: false };
        e.currentTarget.setPointerCapture?.(e.pointerId);
      }}
      onPointerMove={(e) => {
        const from = start.current;
        if (!from) return;
        const dx = e.clientX - from.x;
        const dy = e.clientY - from.y;
        if (!from.dragging && Math.hypot(dx, dy) < DRAG_THRESHOLD_PX) return;
        from.dragging = true;
        setOffset({ x: dx, y: dy });
      }}
      onPointerUp={(e) => {
        const from = start.current;
        start.current = null;
        setOffset(null);
        dragged.current = from?.dragging ?? false;
        if (from?.dragging) setCorner(nearestCorner(e.clientX, e.clientY, window.innerWidth, window.innerHeight));
      }}
      onClick={() => {
        // The click that ends a drag is no tap.
        if (!dragged.current) onTap();
        dragged.current = false;
      }}>
      {children}
    </button>
  );
}

export function CallOverlay({ state, manager, t }: { state: CallState; manager: CallManager; t: (key: string, text: string) => string }) {
  const [now, setNow] = useState(() => Date.now());
  const [swapped, setSwapped] = useState(false);
  useEffect(() => {
    if (state.phase !== "active") return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [state.phase]);
  const call = state.call!;
  const ringing = state.phase !== "active";
  const seconds = state.activeSince === null ? 0 : Math.max(0, Math.floor((now - state.activeSince) / 1000));
  const remote = <Player player={state.remoteCameraOff ? null : state.remoteVideo} label={call.displayName} />;
  const local = <Player player={state.cameraOff ? null : state.localVideo} label={t("video_call.you", "You")} />;

  return (
    <div className="call-overlay" role="dialog" aria-modal="true" aria-label={call.displayName}>
      {ringing ? (
        <CallRinging displayName={call.displayName} picture={pictureUrl(call.imageHash, "320x320")} incoming={state.phase === "incoming-ringing"} t={t} />
      ) : (
        <>
          <div className="call-main">{swapped ? local : remote}</div>
          <SmallTile label={t("video_call.swap", "Swap videos")} onTap={() => setSwapped((s) => !s)}>{swapped ? remote : local}</SmallTile>
          <p className="call-elapsed">{elapsed(seconds)}</p>
        </>
      )}
      <div className="call-controls">
        {state.phase === "incoming-ringing" ? (
          <>
            <button type="button" className="btn" onClick={() => void manager.accept()}>{t("video_call.accept", "Accept")}</button>
            <button type="button" className="btn danger" onClick={() => void manager.decline()}>{t("video_call.decline", "Decline")}</button>
          </>
        ) : (
          <>
            {state.phase === "active" && (
              <button type="button" className="btn" onClick={() => void manager.toggleMic()}>
                {state.micMuted ? t("video_call.unmute", "Unmute") : t("video_call.mute", "Mute")}
              </button>
            )}
            <button type="button" className="btn danger" onClick={() => void manager.hangUp()}>{t("video_call.hang_up", "Hang up")}</button>
            {state.phase === "active" && (
              <button type="button" className="btn" onClick={() => void manager.toggleCamera()}>
                {state.cameraOff ? t("video_call.camera_on", "Turn camera on") : t("video_call.camera_off", "Turn camera off")}
              </button>
            )}
          </>
        )}
      </div>
    </div>
  );
}
