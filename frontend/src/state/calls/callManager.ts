import { createStore } from "../../lib/store";
import type { CallSessionHandlers, Facing, TrackPlayer } from "./callSession";

// The one video call the page holds at a time, as a state machine:
// "idle" → "outgoing-ringing" | "incoming-ringing" → "active" → "idle".
// Ringing, acceptance and the end of a call go through the service; the
// media go through the room the service names. Every failure ends in
// "idle" with one toast.

export type CallPhase = "idle" | "outgoing-ringing" | "incoming-ringing" | "active";

export interface CallRecord {
  channelId: string;
  token: string | null;
  otherProfileId: string;
  displayName: string;
  imageHash: string | null;
  maxSeconds: number;
  provider: string | null;
}

export interface CallState {
  phase: CallPhase;
  call: CallRecord | null;
  micMuted: boolean;
  cameraOff: boolean;
  remoteCameraOff: boolean;
  remoteVideo: TrackPlayer | null;
  localVideo: TrackPlayer | null;
  activeSince: number | null;
}

export interface StartAnswer {
  result?: string;
  channelId?: string;
  token?: string;
  maxSeconds?: number;
  url?: string;
}

export interface CallApi {
  startVideoCall(profileId: string): Promise<StartAnswer>;
  joinVideoCall(channelId: string): Promise<{ token?: string; url?: string }>;
  leaveVideoCall(channelId: string): Promise<void>;
  renewVideoCallToken(): Promise<{ result?: string; token?: string; maxSeconds?: number }>;
  getVideoCallAllowance(): Promise<{ remainingSeconds?: number }>;
}

export interface SessionLike {
  join(channelId: string, token: string, userId: string, cameraOn: boolean): Promise<void>;
  getLocalVideoTrack(): TrackPlayer | null;
  renewToken(token: string): void;
  setMicMuted(muted: boolean): Promise<void>;
  setCameraMuted(muted: boolean): Promise<void>;
  leave(): Promise<void>;
}

export interface Timers {
  set(work: () => void, ms: number): unknown;
  clear(handle: unknown): void;
  now(): number;
}

type Translate = (key: string, defaultValue: string, options?: Record<string, unknown>) => string;

export interface CallManagerDeps {
  api: CallApi;
  createSession(url: string, handlers: CallSessionHandlers, facing: Facing): SessionLike;
  hasPeerConnection(): boolean;
  userId(): string | null;
  startWithCamera(): boolean;
  facing(): Facing;
  loadProfile(profileId: string): Promise<{ displayName?: string | null; imageHash?: string | null } | null>;
  toast(text: string, durationMs?: number): void;
  history: { push(): void; isOnTop(): boolean; back(): void };
  timers: Timers;
  warn(message: string, error?: unknown): void;
  t: Translate;
  /** The remaining call time in seconds, loaded per member and after every call. */
  onAllowance?(seconds: number | null): void;
}

export class WebRtcUnsupportedError extends Error {
  override name = "WebRtcUnsupportedError";
  constructor() {
    super("RTCPeerConnection is not available in this WebView");
  }
}

const DEFAULT_MAX_SECONDS = 60;
const RENEWAL_MARGIN_SECONDS = 300;
// Later renewals never come sooner than this, and the floor doubles while
// the service keeps answering tokens that leave no margin: a short token
// must not turn renewal into a loop of requests.
const RENEWAL_FLOOR_SECONDS = 30;
const RENEWAL_FLOOR_MAX_SECONDS = 300;
const RESULT_TOAST_MS = 6000;

const IDLE: CallState = {
  phase: "idle", call: null, micMuted: false, cameraOff: false, remoteCameraOff: true, remoteVideo: null, localVideo: null, activeSince: null,
};

/** A room server address: secure WebSocket only, since the token travels in it. */
export function isRoomServerUrl(value: unknown): value is string {
  if (typeof value !== "string") return false;
  try {
    const url = new URL(value);
    return url.protocol === "wss:" && url.host !== "";
  } catch {
    return false;
  }
}

export function resultText(result: unknown, fallback: string, t: Translate): string {
  const upper = typeof result === "string" ? result.toUpperCase() : "";
  if (upper === "EXCEED_LENGTH_LIMIT") return t("video_call.used_up", "You've used up your video call time.");
  if (upper === "TARGET_PROFILE_UNAVAILABLE") return t("video_call.unavailable", "This person is unavailable");
  return fallback;
}

export class CallManager {
  private readonly store = createStore<CallState>(IDLE);
  private session: SessionLike | null = null;
  private renewal: unknown = null;
  private renewalFloor = RENEWAL_FLOOR_SECONDS;
  private ending = false;
  private mediaToastShown = false;

  constructor(private readonly deps: CallManagerDeps) {}

  get = () => this.store.get();
  subscribe = (listener: () => void) => this.store.subscribe(listener);

  private set(patch: Partial<CallState>) {
    this.store.set({ ...this.store.get(), ...patch });
  }

  private get t() {
    return this.deps.t;
  }

  async loadAllowance(): Promise<void> {
    try {
      const answer = await this.deps.api.getVideoCallAllowance();
      this.deps.onAllowance?.(typeof answer.remainingSeconds === "number" ? answer.remainingSeconds : null);
    } catch (error) {
      this.deps.warn("[video-call] failed to load the allowance", error);
    }
  }

  private begin(phase: CallPhase, call: CallRecord) {
    this.mediaToastShown = false;
    this.renewalFloor = RENEWAL_FLOOR_SECONDS;
    this.store.set({ ...IDLE, phase, call, cameraOff: !this.deps.startWithCamera() });
    this.deps.history.push();
  }

  async startOutgoing(profileId: string, displayName: string, imageHash: string | null): Promise<void> {
    if (this.get().phase !== "idle") return;
    this.begin("outgoing-ringing", { channelId: "", token: null, otherProfileId: profileId, displayName, imageHash, maxSeconds: DEFAULT_MAX_SECONDS, provider: null });
    let answer: StartAnswer;
    try {
      answer = await this.deps.api.startVideoCall(profileId);
    } catch (error) {
      const payload = (error as { payload?: { result?: unknown } } | null)?.payload;
      this.deps.warn("[video-call] starting the call failed", error);
      this.deps.toast(resultText(payload?.result, this.t("video_call.start_failed", "Failed to start video call"), this.t), RESULT_TOAST_MS);
      await this.end();
      return;
    }
    if (this.get().phase !== "outgoing-ringing") return;
    if (String(answer.result ?? "").toUpperCase() !== "SUCCESS" || !answer.channelId || !answer.token) {
      this.deps.toast(resultText(answer.result, this.t("video_call.start_failed", "Failed to start video call"), this.t), RESULT_TOAST_MS);
      await this.end();
      return;
    }
    const call: CallRecord = {
      ...this.get().call!, channelId: answer.channelId, token: answer.token,
      maxSeconds: typeof answer.maxSeconds === "number" ? answer.maxSeconds : DEFAULT_MAX_SECONDS, provider: answer.url ?? null,
    };
    this.set({ call });
    await this.joinRoom("caller");
  }

  onIncoming(detail: { channelId?: unknown; senderId?: unknown }): void {
    if (this.get().phase !== "idle") return;
    if (typeof detail.channelId !== "string" || !detail.channelId || detail.senderId === undefined || detail.senderId === null) return;
    const channelId = detail.channelId;
    const senderId = String(detail.senderId);
    this.begin("incoming-ringing", {
      channelId, token: null, otherProfileId: senderId, displayName: this.t("video_call.someone", "Someone"), imageHash: null,
      maxSeconds: DEFAULT_MAX_SECONDS, provider: null,
    });
    void this.deps.loadProfile(senderId).then((profile) => {
      const call = this.get().call;
      if (!profile || call?.channelId !== channelId) return;
      const name = profile.displayName?.trim();
      this.set({ call: { ...call, displayName: name || call.displayName, imageHash: profile.imageHash ?? call.imageHash } });
    }, (error) => this.deps.warn("[video-call] loading the caller failed", error));
  }

  async accept(): Promise<void> {
    const call = this.get().call;
    if (this.get().phase !== "incoming-ringing" || !call) return;
    try {
      const answer = await this.deps.api.joinVideoCall(call.channelId);
      if (this.get().call?.channelId !== call.channelId) return;
      if (!answer.token) {
        this.deps.toast(this.t("video_call.connect_failed", "Could not connect the call"));
        await this.end();
        return;
      }
      this.set({ call: { ...call, token: answer.token, provider: answer.url ?? null } });
    } catch (error) {
      this.deps.warn("[video-call] joining the call failed", error);
      this.deps.toast(this.t("video_call.join_failed", "Failed to join video call"));
      await this.end();
      return;
    }
    await this.joinRoom("callee");
  }

  decline = () => this.end();
  hangUp = () => this.end();

  onEnded(detail: { channelId?: unknown; result?: unknown }): void {
    const { phase, call } = this.get();
    if (phase === "idle" || !call || typeof detail.channelId !== "string") return;
    if (call.channelId !== "" && call.channelId !== detail.channelId) return;
    const result = typeof detail.result === "string" ? detail.result.toUpperCase() : "UNKNOWN";
    const text = result === "UNANSWERED" ? this.t("video_call.no_answer", "No answer")
      : result === "DECLINED" ? this.t("video_call.declined", "Call declined")
        : resultText(result, this.t("video_call.ended", "Call ended"), this.t);
    this.deps.toast(text);
    void this.end();
  }

  /** Going back in the window's history from the call's entry hangs up. */
  onPopState(): void {
    if (this.get().phase !== "idle") void this.end({ byBack: true });
  }

  private async joinRoom(role: "caller" | "callee"): Promise<void> {
    const call = this.get().call;
    if (!call?.token) return;
    const userId = this.deps.userId();
    if (!userId) {
      this.deps.toast(this.t("video_call.connect_failed", "Could not connect the call"));
      await this.end();
      return;
    }
    const cameraOn = this.deps.startWithCamera();
    let session: SessionLike | null = null;
    try {
      if (!this.deps.hasPeerConnection()) throw new WebRtcUnsupportedError();
      if (!isRoomServerUrl(call.provider)) throw new Error("The server named no call provider");
      session = this.deps.createSession(call.provider, this.handlers(role), this.deps.facing());
      this.session = session;
      await session.join(call.channelId, call.token, userId, cameraOn);
      if (this.session !== session) return;
      this.set({ localVideo: session.getLocalVideoTrack() });
      if (role === "callee") this.becomeActive();
    } catch (error) {
      if (session && this.session !== session) return;
      this.deps.warn("[video-call] failed to join the call session", error);
      this.deps.toast(error instanceof WebRtcUnsupportedError
        ? this.t("video_call.unsupported", "Video calls aren't supported on this device")
        : this.t("video_call.connect_failed", "Could not connect the call"));
      await this.end();
    }
  }

  private handlers(role: "caller" | "callee"): CallSessionHandlers {
    return {
      onRemoteVideo: (player) => this.set({ remoteVideo: player, remoteCameraOff: false }),
      onRemoteJoined: () => {
        if (role === "caller" && this.get().phase === "outgoing-ringing") this.becomeActive();
      },
      onRemoteCameraMuted: (muted) => this.set({ remoteCameraOff: muted }),
      onLocalMediaFailure: (kind) => {
        this.set(kind === "microphone" ? { micMuted: true } : { cameraOff: true });
        if (!this.mediaToastShown) {
          this.mediaToastShown = true;
          this.deps.toast(this.t("video_call.media_denied", "Camera or microphone access was denied"));
        }
      },
      log: (message, error) => this.deps.warn(message, error),
    };
  }

  private becomeActive() {
    if (this.get().phase === "active") return;
    this.set({ phase: "active", activeSince: this.deps.timers.now() });
    const maxSeconds = this.get().call?.maxSeconds ?? DEFAULT_MAX_SECONDS;
    this.scheduleRenewal(Math.max(maxSeconds - RENEWAL_MARGIN_SECONDS, 0));
  }

  private scheduleRenewal(seconds: number) {
    if (this.renewal !== null) this.deps.timers.clear(this.renewal);
    this.renewal = this.deps.timers.set(() => {
      this.renewal = null;
      void this.renew();
    }, seconds * 1000);
  }

  private async renew(): Promise<void> {
    const session = this.session;
    let answer: Awaited<ReturnType<CallApi["renewVideoCallToken"]>>;
    try {
      answer = await this.deps.api.renewVideoCallToken();
    } catch (error) {
      this.deps.warn("[video-call] token renewal request failed", error);
      return;
    }
    if (this.get().phase !== "active" || this.session !== session) return;
    if (String(answer.result ?? "").toUpperCase() !== "SUCCESS" || !answer.token || typeof answer.maxSeconds !== "number") {
      this.deps.warn("[video-call] token renewal did not succeed");
      return;
    }
    session?.renewToken(answer.token);
    const call = this.get().call!;
    this.set({ call: { ...call, token: answer.token, maxSeconds: answer.maxSeconds } });
    const wanted = answer.maxSeconds - RENEWAL_MARGIN_SECONDS;
    if (wanted >= this.renewalFloor) {
      this.renewalFloor = RENEWAL_FLOOR_SECONDS;
      this.scheduleRenewal(wanted);
    } else {
      const delay = this.renewalFloor;
      this.renewalFloor = Math.min(this.renewalFloor * 2, RENEWAL_FLOOR_MAX_SECONDS);
      this.scheduleRenewal(delay);
    }
  }

  async toggleMic(): Promise<void> {
    const muted = !this.get().micMuted;
    this.set({ micMuted: muted });
    await this.session?.setMicMuted(muted);
  }

  private toggling = false;
  async toggleCamera(): Promise<void> {
    if (this.toggling || !this.session) return;
    this.toggling = true;
    const off = !this.get().cameraOff;
    try {
      await this.session.setCameraMuted(off);
      this.set({ cameraOff: off, localVideo: this.session.getLocalVideoTrack() });
    } catch (error) {
      this.deps.warn("[video-call] toggling camera failed", error);
      this.deps.toast(this.t("video_call.media_denied", "Camera or microphone access was denied"));
    } finally {
      this.toggling = false;
    }
  }

  /** Ends the call once, whatever asked for it. */
  async end(options: { byBack?: boolean } = {}): Promise<void> {
    if (this.ending || this.get().phase === "idle") return;
    this.ending = true;
    try {
      const { call } = this.get();
      if (this.renewal !== null) {
        this.deps.timers.clear(this.renewal);
        this.renewal = null;
      }
      const session = this.session;
      this.session = null;
      await session?.leave();
      if (call?.channelId) await this.deps.api.leaveVideoCall(call.channelId).catch(() => undefined);
      this.store.set(IDLE);
      void this.loadAllowance();
      if (!options.byBack && this.deps.history.isOnTop()) this.deps.history.back();
    } finally {
      this.ending = false;
    }
  }
}
