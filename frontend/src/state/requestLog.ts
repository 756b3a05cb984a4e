import { bodyText, cutText } from "../lib/logText";
import { CODE_BEARING_CALLS, redact, redactText } from "../lib/redact";
import { createStore } from "../lib/store";

// The request log shown by the API inspector: every command and service
// request with redacted, bounded bodies. Memory only.

export interface RequestLogEntry {
  id: string;
  kind: "command" | "rest";
  timestamp: number;
  durationMs: number;
  method: string;
  path: string;
  status: number | null;
  success: boolean;
  requestBody: string | null;
  responseBody: string | null;
  error: string | null;
}

export const REQUEST_LOG_SIZE = 250;
const store = createStore<readonly RequestLogEntry[]>([]);

function randomPart(): string {
  let out = "";
  while (out.length < 8) out += Math.random().toString(36).slice(2);
  return out.slice(0, 8);
}

function loggedBody(body: unknown, path: string): string | null {
  const options = { redactCode: CODE_BEARING_CALLS.has(path.split("?")[0]) };
  if (body instanceof Uint8Array || body instanceof ArrayBuffer) body = new TextDecoder().decode(body);
  // Answers arrive as text; their JSON is redacted by key like any argument.
  if (typeof body === "string") return bodyText(redactText(body, options));
  return bodyText(redact(body, options));
}

export interface NewRequestLogEntry {
  kind: RequestLogEntry["kind"];
  startedAt: number;
  method: string;
  path: string;
  status: number | null;
  success: boolean;
  requestBody?: unknown;
  responseBody?: unknown;
  error?: unknown;
}

export const requestLog = {
  append(entry: NewRequestLogEntry): void {
    const now = Date.now();
    const record: RequestLogEntry = {
      id: `${now}-${randomPart()}`,
      kind: entry.kind,
      timestamp: entry.startedAt,
      durationMs: now - entry.startedAt,
      method: entry.method,
      path: entry.path,
      status: entry.status,
      success: entry.success,
      requestBody: loggedBody(entry.requestBody, entry.path),
      responseBody: loggedBody(entry.responseBody, entry.path),
      error: entry.error === undefined ? null : cutText(errorText(entry.error)),
    };
    store.set([record, ...store.get()].slice(0, REQUEST_LOG_SIZE));
  },
  entries: () => store.get(),
  clear: () => store.set([]),
  subscribe: store.subscribe,
  exportJson: () => JSON.stringify(store.get(), null, 2),
};

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return bodyText(redact(error)) ?? "";
}
