import { readKey } from "../lib/storage";
import { nativeBridge } from "../native/useNativeBridge";
import { logger } from "../state/logger";

const CHANNEL = /^(main|development|contrib-[a-z0-9_-]{1,32})$/;

export function updateChannel(): string {
  const stored = readKey("hotswap-channel");
  return stored !== null && CHANNEL.test(stored) ? stored : "main";
}

/** Configures the updater and reports this bundle healthy; never awaited by start-up. */
export async function startUpdateClient(): Promise<void> {
  const bridge = nativeBridge();
  try {
    await bridge.callMethod("plugin:hotswap|hotswap_configure", { channel: updateChannel() });
    await bridge.callMethod("plugin:hotswap|hotswap_notify_ready");
    if (readKey("update-checks-enabled") !== "false") await bridge.callMethod("plugin:hotswap|hotswap_check");
  } catch (error) {
    logger.warn("[hotswap] start-up update check failed", error);
  }
}
