import i18next from "i18next";
import { readKey, removeKey } from "../lib/storage";
import { showToast } from "./toasts";
import { nativeBridge } from "../native/useNativeBridge";
import { logger } from "../state/logger";
import { JUST_UPDATED_KEY, readVersionText, UpdateClient } from "../state/updateClient";

/** After a reload into a newly installed bundle, says so once. */
export function announceJustUpdated(): void {
  const version = readKey(JUST_UPDATED_KEY);
  if (!version) return;
  removeKey(JUST_UPDATED_KEY);
  const { shown, builtAt } = readVersionText(version);
  const title = i18next.t("update.updated_to", "Updated to version {{version}}", { version: shown });
  showToast(builtAt !== null ? `${title}\n${new Date(builtAt).toLocaleString()}` : title, 6000);
}

let client: UpdateClient | null = null;

/** The page's one update client. */
export function updateClient(): UpdateClient {
  client ??= new UpdateClient((cmd, args) => nativeBridge().callMethod(cmd, args));
  return client;
}

const CHANNEL = /^(main|development|contrib-[a-z0-9_-]{1,32})$/;

export function updateChannel(): string {
  const stored = readKey("hotswap-channel");
  return stored !== null && CHANNEL.test(stored) ? stored : "main";
}

/** Configures the updater and reports this bundle healthy; never awaited by start-up. */
export async function startUpdateClient(): Promise<void> {
  const bridge = nativeBridge();
  announceJustUpdated();
  try {
    await bridge.callMethod("plugin:hotswap|hotswap_configure", { channel: updateChannel() });
    await bridge.callMethod("plugin:hotswap|hotswap_notify_ready");
  } catch (error) {
    logger.warn("[hotswap] start-up update check failed", error);
  }
  await updateClient().follow().catch((error) => logger.warn("[hotswap] could not follow the updater", error));
  await updateClient().startupCheck(readKey("update-checks-enabled") !== "false");
}
