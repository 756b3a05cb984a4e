import { readKey } from "./storage";

/** A short vibration where the device has one, unless the member turned them off. */
export function vibrate(ms = 40): void {
  if (readKey("qv-haptics-enabled") === "false") return;
  if (typeof navigator !== "undefined") navigator.vibrate?.(ms);
}
