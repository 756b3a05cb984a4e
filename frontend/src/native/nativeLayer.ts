import { translate } from "../app/i18n";
import { Channel, invoke as bridgeInvoke, isShellPresent, listen } from "../bridge";
import { recogniseAppError, type RecognisedError } from "../lib/errors";
import { decodeRestResponse, utf8 } from "../lib/restResponse";
import { ConnectivityTracker } from "../state/connectivity";
import { ExplicitMediaRegistry } from "../state/explicitMedia";
import { MaintenanceDetector } from "../state/maintenance";
import { OutdatedClientDetector } from "../state/outdatedClient";
import { requestLog } from "../state/requestLog";
import { wsLog } from "../state/wsLog";

// The page's layer over the native bridge: every command and service request
// goes through here, so the detectors, the request log and the explicit-media
// registry see every answer.

export type Invoke = <T>(cmd: string, args?: Record<string, unknown> | Uint8Array) => Promise<T>;

export interface FetchRestOptions {
  method?: string;
  body?: unknown;
  rawBody?: Uint8Array;
  contentType?: string;
  signed?: boolean;
  unauthenticated?: boolean;
  onUploadProgress?: (fraction: number) => void;
}

export interface ServiceAnswer {
  status: number;
  bytes(): Uint8Array;
  text(): string;
  json(): unknown;
}

/**
 * Commands whose success means the service answered. Others (plugins, the
 * shell's own records, local media and backup work) succeed offline too, so
 * they neither count as server contact nor end a maintenance.
 */
export const SERVICE_COMMANDS = new Set([
  "login", "create_account", "registration_mode", "google_sign_in", "google_create_account", "forgot_password",
  "reset_password", "confirm_email", "change_password", "set_session_email", "refresh_token", "accept_ban_agreement",
  "submit_ban_appeal", "switch_account", "sync_push_token", "revoke_push_token", "ws_connect", "ws_reconnect",
  "upload_staged_profile_video", "upload_staged_album_video", "upload_staged_chat_video", "media_file_download",
]);

/** The refusal of a service request while the page knows it is offline, in the member's language. */
export function offlineError(): { kind: "Connect"; message: string } {
  return { kind: "Connect", message: translate("offline.request_failed", "You're offline.") };
}

export class NativeLayer {
  readonly connectivity: ConnectivityTracker;
  readonly maintenance: MaintenanceDetector;
  readonly outdatedClient = new OutdatedClientDetector();
  readonly explicitMedia = new ExplicitMediaRegistry();

  constructor(private readonly invoke: Invoke = bridgeInvoke) {
    const statusRequest = async () => {
      const answer = await this.invoke<unknown>("request", { method: "GET", path: "/status", unauthenticated: true });
      const response = decodeRestResponse(answer);
      return { status: response.status, bodyText: utf8(response.body) };
    };
    this.connectivity = new ConnectivityTracker(statusRequest);
    this.maintenance = new MaintenanceDetector(statusRequest);
  }

  /** Listens for the native events this layer itself follows. */
  async start(): Promise<void> {
    this.connectivity.start();
    wsLog.subscribeState(() => {
      if (wsLog.state() === "connected") this.connectivity.recordContact();
    });
    if (!isShellPresent()) return;
    await listen<unknown>("auth:unsupported-version", (e) => this.outdatedClient.readEvent(e.payload));
  }

  asAppError(error: unknown): RecognisedError | null {
    const recognised = recogniseAppError(error);
    if (recognised?.kind === "TokenExpired" && typeof window !== "undefined") {
      window.dispatchEvent(new Event("qv:token-expired"));
    }
    return recognised;
  }

  /** `args` may be raw bytes (a file's contents), which the log records by size only. */
  async callMethod<T>(command: string, args?: Record<string, unknown> | Uint8Array): Promise<T> {
    const startedAt = Date.now();
    const logged = args instanceof Uint8Array ? `[${args.byteLength} bytes]` : args;
    try {
      const answer = await this.invoke<T>(command, args);
      this.explicitMedia.scan(answer);
      if (SERVICE_COMMANDS.has(command)) {
        this.connectivity.recordContact();
        this.maintenance.commandSucceeded();
      }
      requestLog.append({
        kind: "command", startedAt, method: "INVOKE", path: command, status: 200, success: true,
        requestBody: logged, responseBody: answer instanceof Uint8Array ? `[${answer.byteLength} bytes]` : answer,
      });
      return answer;
    } catch (error) {
      requestLog.append({
        kind: "command", startedAt, method: "INVOKE", path: command, status: null, success: false,
        requestBody: logged, error,
      });
      this.outdatedClient.readError(error);
      this.maintenance.readCommandError(error);
      this.connectivity.noteFailure(error);
      throw error;
    }
  }

  async fetchRest(path: string, options: FetchRestOptions = {}): Promise<ServiceAnswer> {
    if (options.body !== undefined && options.rawBody !== undefined) {
      throw new Error("Cannot provide both body and rawBody in fetchRest");
    }
    if (this.connectivity.isOffline()) throw offlineError();

    const method = options.method ?? "GET";
    const args: Record<string, unknown> = { method, path };
    let loggedBody: unknown;
    if (options.body !== undefined) {
      args.body = Array.from(new TextEncoder().encode(JSON.stringify(options.body)));
      loggedBody = options.body;
    } else if (options.rawBody !== undefined) {
      args.body = Array.from(options.rawBody);
      loggedBody = `[${options.rawBody.byteLength} bytes]`;
    }
    if (options.onUploadProgress) {
      const report = options.onUploadProgress;
      const channel = new Channel<{ sent: number; total: number }>();
      channel.onmessage = ({ sent, total }) => report(total === 0 ? 0 : Math.min(1, sent / total));
      args.onProgress = channel;
    }
    if (options.contentType !== undefined) args.contentType = options.contentType;
    if (options.signed) args.signed = true;
    if (options.unauthenticated) args.unauthenticated = true;

    const startedAt = Date.now();
    let response;
    try {
      response = decodeRestResponse(await this.invoke<unknown>("request", args));
    } catch (error) {
      const recognised = this.asAppError(error);
      requestLog.append({
        kind: "rest", startedAt, method, path, status: null, success: false, requestBody: loggedBody,
        error: recognised ?? error,
      });
      this.connectivity.noteFailure(error);
      throw recognised ?? error;
    }

    const { status, body } = response;
    const text = utf8(body);
    requestLog.append({
      kind: "rest", startedAt, method, path, status, success: status >= 200 && status < 300,
      requestBody: loggedBody, responseBody: text,
    });
    if (status >= 400) this.outdatedClient.readAnswer(status, text);
    this.maintenance.readAnswer(status, text);
    this.connectivity.recordContact();

    const scan = (value: unknown) => {
      this.explicitMedia.scan(value);
      return value;
    };
    return {
      status,
      bytes: () => body,
      text: () => text,
      json: () => scan(JSON.parse(text)),
    };
  }
}

let shared: NativeLayer | null = null;

/** The page's one instance. */
export function nativeLayer(): NativeLayer {
  if (!shared) shared = new NativeLayer();
  return shared;
}

