import i18next from "i18next";
import { BUILD_COMMIT } from "../lib/appInfo";
import { isNewerVersion } from "../lib/semver";
import { readKey, removeKey, writeKey } from "../lib/storage";
import { formatDateTime, relativeTime } from "../lib/timeFormat";
import { nativeBridge } from "../native/useNativeBridge";
import { logger } from "../state/logger";
import { checkProgramAtStart, programBuild, updateChannel, updateChecksEnabled } from "../state/programUpdate";
import { JUST_UPDATED_KEY, readVersionText, UpdateClient } from "../state/updateClient";
import { showToast } from "./toasts";

const LAST_PROGRAM_VERSION_KEY = "qv-last-native-version";
const UPDATED_TOAST_MS = 6000;
const UPDATED_TOAST_ID = "hotswap-updated";

/** "Updated to version …" with "Commit …", the build date and how long ago, joined by " · ". */
export function updatedToastText(version: string, commit: string | null, builtAt: number | null, now = Date.now()): string {
  const lang = i18next.language;
  const title = i18next.t("update.updated_to", "Updated to version {{version}}", { version });
  const details: string[] = [];
  if (commit) details.push(i18next.t("update.commit", "Commit {{commit}}", { commit }));
  if (builtAt !== null) {
    details.push(formatDateTime(builtAt, lang));
    details.push(relativeTime(builtAt, now, { locale: lang, justNow: i18next.t("update.just_now", "Just now") }));
  }
  return details.length ? `${title}\n${details.join(" · ")}` : title;
}

/** After a reload into a new bundle, or the first start of a newer program, says so once. */
export async function announceUpdate(): Promise<void> {
  const version = readKey(JUST_UPDATED_KEY);
  if (version) {
    removeKey(JUST_UPDATED_KEY);
    const { shown, builtAt } = readVersionText(version);
    showToast(updatedToastText(shown, BUILD_COMMIT, builtAt), UPDATED_TOAST_MS, UPDATED_TOAST_ID);
    return;
  }
  const program = await programBuild((cmd, args) => nativeBridge().callMethod(cmd, args));
  const last = readKey(LAST_PROGRAM_VERSION_KEY);
  if (program.version) writeKey(LAST_PROGRAM_VERSION_KEY, program.version);
  if (last !== null && isNewerVersion(program.version, last)) showToast(updatedToastText(program.version, program.commit, null), UPDATED_TOAST_MS, UPDATED_TOAST_ID);
}

let client: UpdateClient | null = null;

/** The page's one update client. */
export function updateClient(): UpdateClient {
  client ??= new UpdateClient((cmd, args) => nativeBridge().callMethod(cmd, args));
  return client;
}

/** Configures the updater and reports this bundle healthy; never awaited by start-up. */
export async function startUpdateClient(): Promise<void> {
  const bridge = nativeBridge();
  // The ready report keeps this bundle from being rolled back at the next
  // start, so it must not depend on the channel being configured.
  await bridge
    .callMethod("plugin:hotswap|hotswap_configure", { channel: updateChannel() })
    .catch((error) => logger.warn("[hotswap] Auto-update check failed:", error));
  await bridge
    .callMethod("plugin:hotswap|hotswap_notify_ready")
    .catch((error) => logger.warn("[hotswap] Auto-update check failed:", error));
  void announceUpdate().catch((error) => logger.warn("[hotswap] could not announce the update", error));
  await updateClient().follow().catch((error) => logger.warn("[hotswap] could not follow the updater", error));
  const started = updateClient().startupCheck(updateChecksEnabled());
  void checkProgramAtStart({ invoke: (cmd, args) => bridge.callMethod(cmd, args), startupCheckDone: updateClient().startupCheckDone })
    .catch((error) => logger.warn("[hotswap] could not compare the program with its releases", error));
  await started;
}
