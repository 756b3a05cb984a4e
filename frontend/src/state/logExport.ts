import { APP_VERSION } from "../lib/appInfo";
import { isShellPresent } from "../bridge";
import { encodeBase64 } from "../bridge/shell";
import { logger } from "./logger";

// The log export of the developer settings: recent warnings and errors as a
// JSON file in Downloads/Tovix.

const SHELL_NAME = "desktop";
// The one operating system this program is built for; the word the export
// names when the shell cannot say, and outside the shell.
const OS_WORD = "linux";

export function logFileName(now: Date): string {
  return `tovix-logs-${now.toISOString().replace(/[:.]/g, "-").slice(0, 19)}.json`;
}

export type CallMethod = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export async function exportLogs(call: CallMethod, otaChannel: string, now = new Date()): Promise<string> {
  const shell = isShellPresent();
  const os = shell ? await call<string>("plugin:os|platform").catch(() => OS_WORD) : OS_WORD;
  const runtime = shell ? SHELL_NAME : "web";
  const logs = logger.entries();
  const record = {
    appVersion: APP_VERSION,
    platform: `${os}-${runtime}`,
    otaChannel,
    collectedAt: now.toISOString(),
    runtime,
    locale: navigator.language,
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    userAgent: navigator.userAgent,
    logCount: logs.length,
    logs,
  };
  const name = logFileName(now);
  await call("plugin:fs|mkdir", { path: "Tovix", options: { baseDir: "Download", recursive: true } });
  // The download folder grants byte writes only (write_file); the bytes go
  // as base64 text, which the file plugin decodes.
  await call("plugin:fs|write_file", {
    path: `Tovix/${name}`,
    data: encodeBase64(new TextEncoder().encode(JSON.stringify(record, null, 2))),
    options: { baseDir: "Download" },
  });
  return name;
}
