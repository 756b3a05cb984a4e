import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { useNavigate } from "react-router";
import { isShellPresent, listen } from "../bridge";
import { readNotificationClick, RepeatFilter } from "../lib/notificationClick";
import { nativeLayer } from "../native/nativeLayer";
import { nativeBridge } from "../native/useNativeBridge";
import { LifecycleSignals } from "../state/lifecycle";
import { logger } from "../state/logger";
import { usePreferences } from "../state/PreferencesProvider";
import { realtimeReconnector, waitForChannelOpen } from "../state/realtime";
import { flushOutboxes, ReconnectService } from "../state/reconnectService";
import { useSession } from "../state/SessionProvider";

// Background services of the application; each renders nothing.

export function LifecycleService() {
  const { userId } = useSession();
  useEffect(() => {
    if (!userId || !isShellPresent()) return;
    const signals = new LifecycleSignals((cmd, args) => nativeBridge().callMethod(cmd, args), undefined, realtimeReconnector());
    signals.start();
    return () => signals.stop();
  }, [userId]);
  return null;
}

export function ReconnectServiceMount() {
  const { userId, settingsReady } = useSession();
  const queryClient = useQueryClient();
  useEffect(() => {
    if (!userId || !settingsReady) return;
    const connectivity = nativeLayer().connectivity;
    const service = new ReconnectService({
      isOnline: () => !connectivity.isOffline(),
      subscribeOnline: (l) => connectivity.subscribe(l),
      forceReconnect: (reason) => realtimeReconnector().force(reason),
      waitForChannelOpen,
      flushOutbox: flushOutboxes,
      invalidateAll: () => void queryClient.invalidateQueries(),
      dispatch: (event) => window.dispatchEvent(new Event(event)),
    });
    void service.start();
    return () => service.stop();
  }, [userId, settingsReady, queryClient]);
  return null;
}

export function NotificationClickService() {
  const navigate = useNavigate();
  useEffect(() => {
    const repeats = new RepeatFilter();
    const unlisten = listen<unknown>("qv:notification-clicked", ({ payload }) => {
      const click = readNotificationClick(payload);
      if (!click || repeats.isRepeat(click.identity)) return;
      try {
        navigate(click.route, { state: { notificationClickedAt: Date.now() } });
      } catch (error) {
        logger.warn("[PUSH_EVENT] Failed to navigate to notification route", error);
        navigate("/chat");
      }
    });
    return () => void unlisten.then((u) => u());
  }, [navigate]);
  return null;
}

export function KeepScreenOnService() {
  const { keepScreenOn } = usePreferences();
  useEffect(() => {
    if (!keepScreenOn) return;
    let lock: WakeLockSentinel | null = null;
    let stopped = false;
    const request = async () => {
      if (lock || document.visibilityState !== "visible") return;
      try {
        if (!("wakeLock" in navigator)) throw new DOMException("no wake lock", "NotSupportedError");
        lock = await navigator.wakeLock.request("screen");
        if (stopped) void lock.release();
        lock.addEventListener("release", () => {
          lock = null;
        });
      } catch (error) {
        logger.warn("[keep-screen-on] wake lock request failed", error);
      }
    };
    const onVisible = () => void request();
    document.addEventListener("visibilitychange", onVisible);
    void request();
    return () => {
      stopped = true;
      document.removeEventListener("visibilitychange", onVisible);
      void lock?.release();
    };
  }, [keepScreenOn]);
  return null;
}
