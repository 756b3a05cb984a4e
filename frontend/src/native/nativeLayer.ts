import { Channel, invoke as bridgeInvoke, isShellPresent, listen } from "../bridge";
import { recogniseAppError, type RecognisedError } from "../lib/errors";
import { decodeRestResponse, utf8 } from "../lib/restResponse";
import { ConnectivityTracker } from "../state/connectivity";
import { ExplicitMediaRegistry } from "../state/explicitMedia";
import { MaintenanceDetector } from "../state/maintenance";
import { OutdatedClientDetector } from "../state/outdatedClient";
import { requestLog } from "../state/requestLog";

// The page's layer over the native bridge: every command and service request
// goes through here, so the detectors, the request log and the explicit-media
// registry see every answer.

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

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

export const OFFLINE_ERROR = { kind: "Connect", message: "You're offline." } as const;
export const OFFLINE_ERROR_KEY = "offline.request_failed";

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

  async callMethod<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    const startedAt = Date.now();
    try {
      const answer = await this.invoke<T>(command, args);
      this.explicitMedia.scan(answer);
      this.connectivity.recordContact();
      this.maintenance.commandSucceeded();
      requestLog.append({
        kind: "command", startedAt, method: "INVOKE", path: command, status: 200, success: true,
        requestBody: args, responseBody: answer,
      });
      return answer;
    } catch (error) {
      requestLog.append({
        kind: "command", startedAt, method: "INVOKE", path: command, status: null, success: false,
        requestBody: args, error,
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
    if (this.connectivity.isOffline()) throw { ...OFFLINE_ERROR };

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

