import { nativeBridge } from "../native/useNativeBridge";
import { Reconnector } from "./lifecycle";
import { wsLog } from "./wsLog";

let shared: Reconnector | null = null;

/** The page's one reconnect throttle, shared by every reason to reconnect. */
export function realtimeReconnector(): Reconnector {
  shared ??= new Reconnector((cmd, args) => nativeBridge().callMethod(cmd, args));
  return shared;
}

export function waitForChannelOpen(ms: number): Promise<boolean> {
  if (wsLog.state() === "connected") return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      unsubscribe();
      resolve(false);
    }, ms);
    const unsubscribe = wsLog.subscribeState(() => {
      if (wsLog.state() !== "connected") return;
      clearTimeout(timer);
      unsubscribe();
      resolve(true);
    });
  });
}
