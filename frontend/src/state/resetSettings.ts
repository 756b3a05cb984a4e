import { RESET_ALL_KEYS } from "../lib/preferences";
import { removeKey } from "../lib/storage";

/** Removes the device's settings; onboarding, session and media records stay. */
export function removeDeviceSettings(): void {
  for (const key of RESET_ALL_KEYS) removeKey(key);
}
