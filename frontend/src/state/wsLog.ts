import { cutText } from "../lib/logText";
import { redact, redactText } from "../lib/redact";
import { createStore } from "../lib/store";

// The real-time log shown by the WebSocket explorer. Memory only.

export type ChannelState = "disconnected" | "connected" | "reconnecting";

export interface WsLogEntry {
  id: string;
  timestamp: number;
  direction: "in" | "out" | "status";
  type: string;
  ref: string | null;
  status: number | null;
  data: string;
}

export const WS_LOG_SIZE = 500;
const entries = createStore<readonly WsLogEntry[]>([]);
const state = createStore<ChannelState>("disconnected");
let counter = 0;

export interface NewWsLogEntry {
  direction: WsLogEntry["direction"];
  type?: string;
  ref?: string | null;
  status?: number | null;
  data?: unknown;
}

export const wsLog = {
  append(entry: NewWsLogEntry): void {
    // Frames are logged as they travel (one line of JSON), with secrets hidden.
    const data = typeof entry.data === "string" ? redactText(entry.data, {}, 0) : JSON.stringify(redact(entry.data ?? null));
    const record: WsLogEntry = {
      id: String(++counter),
      timestamp: Date.now(),
      direction: entry.direction,
      type: entry.type ?? "(unparsed)",
      ref: entry.ref ?? null,
      status: entry.status ?? null,
      data: cutText(data ?? ""),
    };
    entries.set([record, ...entries.get()].slice(0, WS_LOG_SIZE));
    if (entry.direction === "status" && entry.type === "open") state.set("connected");
    if (entry.direction === "status" && entry.type === "close") state.set("reconnecting");
  },
  /** The connection state the explorer shows, when no frame tells it (the client stopped). */
  setState: (next: ChannelState) => state.set(next),
  entries: () => entries.get(),
  state: () => state.get(),
  clear: () => entries.set([]),
  subscribe: entries.subscribe,
  subscribeState: state.subscribe,
  exportJson: () => JSON.stringify(entries.get(), null, 2),
};
