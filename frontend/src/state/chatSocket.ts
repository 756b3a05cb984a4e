import { ApiProblem, type Problem } from "../lib/errors";
import { logger } from "./logger";
import { wsLog, type NewWsLogEntry } from "./wsLog";

// The page's side of the real-time channel the native side keeps open: the
// native events in, commands with a ref and a time-out out, and the matching
// of sent messages to the message events that answer them.

export const COMMAND_TIMEOUT_MS = 10_000;
export const PENDING_SEND_WINDOW_MS = 60_000;
export const WS_EVENT = "api-ws://event";

export type ChannelStatus = "idle" | "connecting" | "connected" | "reconnecting" | "disconnected" | "error";

/** A frame from the service. */
export interface ServiceFrame {
  type?: string;
  ref?: string;
  status?: number;
  id?: string;
  seq?: number;
  data?: unknown;
}

export type NativeWsEvent =
  | { kind: "open" }
  | { kind: "message"; data: string }
  | { kind: "lagged"; skipped: number }
  | { kind: "close"; code?: number; reason?: string }
  | { kind: "error"; message?: string };

export interface ChatSocketDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Explicit-media hashes in frames. */
  scanMedia?(data: unknown): void;
  log?: { append(entry: NewWsLogEntry): void };
  now?: () => number;
  random?: () => number;
}

export interface ChatSocketCallbacks {
  getOwnProfileId(): string | null;
  onStatusChange(status: ChannelStatus): void;
  onReconnect(): void;
  onEventsDropped(): void;
  onEvent(frame: ServiceFrame): void;
  onParseError(raw: string, error: unknown): void;
}

interface PendingCommand {
  resolve(data: unknown): void;
  reject(error: unknown): void;
  timer: ReturnType<typeof setTimeout>;
}

interface PendingSend {
  ref: string;
  targetId: string;
  group: boolean;
  type: string;
  sentAt: number;
}

/** Profile ids compare as canonical decimal text: ids beyond 2^53 lose digits as numbers. */
export function sameProfile(a: unknown, b: unknown): boolean {
  const text = (v: unknown) => (typeof v === "number" && Number.isSafeInteger(v) ? String(v) : typeof v === "string" ? v.replace(/^0+(?=\d)/, "") : null);
  const left = text(a);
  return left !== null && left !== "" && left === text(b);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export class ChatSocket {
  private stopped = true;
  private generation = 0;
  private stateVersion = 0;
  private connected = false;
  private hasConnected = false;
  private unlisten: (() => void) | null = null;
  private readonly commands = new Map<string, PendingCommand>();
  private sends: PendingSend[] = [];
  private readonly now: () => number;
  private readonly random: () => number;
  private readonly log: { append(entry: NewWsLogEntry): void };

  constructor(private readonly deps: ChatSocketDeps, private readonly callbacks: ChatSocketCallbacks) {
    this.now = deps.now ?? Date.now;
    this.random = deps.random ?? Math.random;
    this.log = deps.log ?? wsLog;
  }

  isConnected(): boolean {
    return !this.stopped && this.connected;
  }

  async start(): Promise<void> {
    if (!this.stopped) return;
    this.stopped = false;
    const generation = ++this.generation;
    this.callbacks.onStatusChange("connecting");
    try {
      const unlisten = await this.deps.listen(WS_EVENT, (payload) => {
        if (this.generation === generation) this.onNative(payload);
      });
      if (this.generation !== generation) {
        unlisten();
        return;
      }
      this.unlisten = unlisten;
      await this.deps.invoke("ws_connect");
      const version = this.stateVersion;
      const up = await this.deps.invoke("ws_status");
      // An "open" or "close" while the status was asked for is newer than its answer.
      if (this.generation === generation && this.stateVersion === version && up === true) this.markConnected();
    } catch (error) {
      if (this.generation !== generation) return;
      logger.warn("[chat-ws] bootstrap failed", error);
      this.callbacks.onStatusChange("error");
    }
  }

  stop(options: { suppressStatus?: boolean } = {}): void {
    if (this.stopped) return;
    this.stopped = true;
    this.generation++;
    this.unlisten?.();
    this.unlisten = null;
    this.connected = false;
    this.hasConnected = false;
    this.rejectAll("WebSocket stopped");
    wsLog.setState("disconnected");
    if (!options.suppressStatus) this.callbacks.onStatusChange("disconnected");
  }

  /** Sends a command; answers the `data` of its answer. */
  send(type: string, data: unknown): Promise<unknown> {
    if (this.stopped || !this.connected) return Promise.reject(new Error("WebSocket not connected"));
    const ref = `${this.now()}-${Array.from({ length: 7 }, () => Math.floor(this.random() * 36).toString(36)).join("")}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.commands.delete(ref);
        reject(new Error("WebSocket command timed out"));
      }, COMMAND_TIMEOUT_MS);
      this.commands.set(ref, { resolve, reject, timer });
      if (type === "message.send") {
        const cutoff = this.now() - PENDING_SEND_WINDOW_MS;
        this.sends = this.sends.filter((s) => s.sentAt >= cutoff);
        const to = isRecord(data) && isRecord(data.to) ? data.to : {};
        const group = to.groupId !== undefined && to.groupId !== null;
        const target = group ? to.groupId : to.profileId;
        this.sends.push({ ref, targetId: target === undefined || target === null ? "" : String(target), group, type: isRecord(data) ? String(data.type ?? "") : "", sentAt: this.now() });
      }
      const text = JSON.stringify({ type, ref, data });
      this.deps.invoke("ws_send", { payload: text }).then(
        () => this.log.append({ direction: "out", type, ref, data: text }),
        (error) => {
          clearTimeout(timer);
          this.commands.delete(ref);
          this.sends = this.sends.filter((s) => s.ref !== ref);
          reject(error);
        },
      );
    });
  }

  private onNative(payload: unknown): void {
    if (!isRecord(payload) || typeof payload.kind !== "string") return;
    const event = payload as NativeWsEvent;
    if (event.kind === "message") {
      this.logIncoming(event.data);
      this.handleFrame(event.data);
      return;
    }
    const { kind, ...rest } = payload;
    this.log.append({ direction: "status", type: kind, data: JSON.stringify(rest, null, 2) });
    switch (event.kind) {
      case "open":
        this.stateVersion++;
        this.markConnected();
        break;
      case "close":
        this.stateVersion++;
        this.connected = false;
        this.rejectAll("WebSocket closed");
        this.callbacks.onStatusChange("reconnecting");
        break;
      case "lagged":
        logger.warn("[chat-ws] bridge dropped " + event.skipped + " events");
        this.callbacks.onEventsDropped();
        break;
      case "error":
        logger.warn("[chat-ws] link error", event.message);
        break;
    }
  }

  private markConnected(): void {
    if (this.connected) return;
    this.connected = true;
    this.callbacks.onStatusChange("connected");
    if (this.hasConnected) this.callbacks.onReconnect();
    this.hasConnected = true;
  }

  private rejectAll(message: string): void {
    for (const command of this.commands.values()) {
      clearTimeout(command.timer);
      command.reject(new Error(message));
    }
    this.commands.clear();
    this.sends = [];
  }

  private logIncoming(text: string): void {
    let parsed: ServiceFrame | null = null;
    try {
      parsed = JSON.parse(text) as ServiceFrame;
    } catch {
      // Logged as unparsed below.
    }
    this.log.append({
      direction: "in", type: typeof parsed?.type === "string" ? parsed.type : undefined,
      ref: typeof parsed?.ref === "string" ? parsed.ref : null, status: typeof parsed?.status === "number" ? parsed.status : null, data: text,
    });
  }

  private handleFrame(text: string): void {
    let frame: ServiceFrame;
    try {
      const value: unknown = JSON.parse(text);
      if (!isRecord(value)) throw new Error("not an object");
      frame = value as ServiceFrame;
    } catch (error) {
      this.callbacks.onParseError(text, error);
      return;
    }
    this.deps.scanMedia?.(frame.data);
    void this.deps.invoke("ws_log_event", { message: typeof frame.type === "string" ? frame.type : "(no type)" }).catch(() => {});
    if (typeof frame.ref === "string") {
      this.sends = this.sends.filter((s) => s.ref !== frame.ref);
      const command = this.commands.get(frame.ref);
      if (command) {
        clearTimeout(command.timer);
        this.commands.delete(frame.ref);
        const status = typeof frame.status === "number" ? frame.status : 200;
        if (status >= 400) {
          const problem = (isRecord(frame.data) ? frame.data : {}) as Problem;
          const title = typeof problem.title === "string" && problem.title !== "" ? problem.title : null;
          command.reject(new ApiProblem(status, problem, title ?? "WS command failed with status " + status));
        } else {
          command.resolve(frame.data);
        }
      }
      return;
    }
    if (typeof frame.type === "string" && frame.type.endsWith(".result")) return;
    if (frame.type === "message") this.matchSend(frame.data);
    this.callbacks.onEvent(frame);
  }

  /** The service may answer a send with the message event instead of a ref answer. */
  private matchSend(message: unknown): void {
    if (!isRecord(message)) return;
    const own = this.callbacks.getOwnProfileId();
    const conversationId = typeof message.conversationId === "string" ? message.conversationId : "";
    const direct = /^(\d{1,19}):(\d{1,19})$/.exec(conversationId);
    // A send whose command already timed out has nobody to answer.
    const at = this.sends.findIndex((send) => {
      if (send.type !== message.type || !this.commands.has(send.ref)) return false;
      if (send.group) return conversationId === `group:${send.targetId}` && sameProfile(message.senderId, own);
      return direct !== null && !sameProfile(message.senderId, send.targetId) &&
        (sameProfile(direct[1], send.targetId) || sameProfile(direct[2], send.targetId));
    });
    if (at < 0) return;
    const [send] = this.sends.splice(at, 1);
    const command = this.commands.get(send.ref);
    if (!command) return;
    clearTimeout(command.timer);
    this.commands.delete(send.ref);
    command.resolve(message);
  }
}

let current: ChatSocket | null = null;

export function setChatSocket(socket: ChatSocket | null): void {
  current = socket;
}

export function chatSocket(): ChatSocket | null {
  return current;
}

/** Sends over the channel when it is up; otherwise fails with "WebSocket not available". */
export function sendOverChannel(type: string, data: unknown): Promise<unknown> {
  if (!current || !current.isConnected()) return Promise.reject(new Error("WebSocket not available"));
  return current.send(type, data);
}
