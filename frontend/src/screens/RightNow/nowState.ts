import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { postsRemaining, runningPost } from "../../api/rightNowApi";
import { rightNowApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { NO_RIGHT_NOW } from "../../state/memberPreferences";
import { usePreferences } from "../../state/PreferencesProvider";
import { useSessionStatus } from "../../state/SessionProvider";
import { nowKeys } from "./nowKeys";

// The member's Now quota and running post, read by the Now screens and kept
// fresh in the preferences for every other screen.

export const useNowEntitlementsQuery = (enabled = true) =>
  useQuery({ queryKey: nowKeys.entitlements(), queryFn: () => rightNowApi().getEntitlements(), enabled });

export const useActiveNowPostQuery = (enabled = true) =>
  useQuery({ queryKey: nowKeys.active(), queryFn: () => rightNowApi().getActiveRightNowPost(), enabled });

/** Mirrors the service's quota and running post into the preferences while signed in; the cache settings poll the post. */
export function RightNowRefreshers() {
  const { userId, settingsReady } = useSessionStatus();
  const on = userId !== null && settingsReady;
  const { rightNowRemaining, activeRightNowId, activeRightNowExpiresAt, activeRightNowHidden, setPreferences } = usePreferences();
  const quota = useNowEntitlementsQuery(on);
  const active = useActiveNowPostQuery(on);

  // An unlimited quota has no count to keep.
  const remaining = on && quota.isSuccess ? postsRemaining(quota.data) : null;
  useEffect(() => {
    if (remaining === null || remaining === rightNowRemaining) return;
    setPreferences({ rightNowRemaining: remaining }).catch((error) => logger.warn("[rightnow] keeping the quota failed", error));
  }, [remaining, rightNowRemaining, setPreferences]);

  const known = on && active.isSuccess;
  const running = known ? runningPost(active.data, Date.now()) : null;
  const id = running ? Number(running.id) : null;
  const expiresAt = running?.expiresAt ?? null;
  const hidden = running?.hidden ?? false;
  useEffect(() => {
    if (!known || (id === activeRightNowId && expiresAt === activeRightNowExpiresAt && hidden === activeRightNowHidden)) return;
    const next = id === null ? NO_RIGHT_NOW : { activeRightNowId: id, activeRightNowExpiresAt: expiresAt, activeRightNowHidden: hidden };
    setPreferences(next).catch((error) => logger.warn("[rightnow] keeping the running post failed", error));
  }, [known, id, expiresAt, hidden, activeRightNowId, activeRightNowExpiresAt, activeRightNowHidden, setPreferences]);
  return null;
}
