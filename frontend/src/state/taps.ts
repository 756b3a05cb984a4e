import { outbox } from "../data/stores";
import { nativeLayer } from "../native/nativeLayer";
import { serviceApi } from "../native/useNativeBridge";

/** Sends a tap of the kind; while offline it waits in the outbox and goes once the connection is back. */
export async function sendTap(profileId: string, tapType: number): Promise<void> {
  const box = outbox();
  if (nativeLayer().connectivity.isOffline() && box) await box.queueAction({ kind: "tap", profileId, tapType });
  else await serviceApi().tap(profileId, tapType);
}
