import { redact } from "../lib/redact";

// The page logger: warnings and errors go to the console and into a ring of
// the newest entries, redacted, for the log export.

export type LogLevel = "debug" | "info" | "warn" | "error";

export interface LogEntry {
  timestamp: string;
  level: LogLevel;
  args: unknown[];
}

const RING_SIZE = 100;
const ring: LogEntry[] = [];

function write(level: "warn" | "error", args: unknown[]): void {
  const clean = args.map((a) => redact(a));
  ring.push({ timestamp: new Date().toISOString(), level, args: clean });
  if (ring.length > RING_SIZE) ring.splice(0, ring.length - RING_SIZE);
  const shown = clean.map((a) => (typeof a === "object" && a !== null ? JSON.stringify(a) : a));
  console[level](...shown);
}

export const logger = {
  debug: (..._args: unknown[]) => {},
  info: (..._args: unknown[]) => {},
  warn: (...args: unknown[]) => write("warn", args),
  error: (...args: unknown[]) => write("error", args),
  entries: (): LogEntry[] => [...ring],
  clear: () => {
    ring.length = 0;
  },
};
