import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { useLocation, useNavigate } from "react-router";
import { prefetchReferenceLists, queryKeys, useSettingsQuery } from "../api/queries";
import type { MySettings, OwnProfile } from "../api/serviceApi";
import { isShellPresent, listen } from "../bridge";
import { readNotificationClick, RepeatFilter } from "../lib/notificationClick";
import { chatApi, mediaApi, nativeBridge, profileApi } from "../native/useNativeBridge";
import { moveLocalHides } from "../data/hiddenProfilesMove";
import { offlineCache } from "../data/offlineCache";
import { QueryPersistence } from "../data/queryPersistence";
import { dropBrowseMemory } from "../screens/Browse/useBrowseGrid";
import { dropProfileMemory } from "../screens/Profile/profileDetail";
import { startChatRealtime } from "../state/chatRealtime";
import { translationSettings } from "../state/translationSettings";
import { translate } from "./i18n";
import { nativeLayer } from "../native/nativeLayer";
import { LifecycleSignals } from "../state/lifecycle";
import { registerMemberLoader, registerMemberPreparation, registerMemberTask } from "../state/memberPipeline";
import { logger } from "../state/logger";
import { usePreferences } from "../state/PreferencesProvider";
import { realtimeReconnector, waitForChannelOpen } from "../state/realtime";
import { rememberSavedAccountProfile } from "../state/savedAccountProfiles";
import { flushOutboxes, ReconnectService } from "../state/reconnectService";
import { useSessionStatus } from "../state/SessionProvider";

// Background services of the application; each renders nothing.

/** The member's settings, read once signed in: an explicit-media choice from the onboarding reaches the service. */
export function MemberSettingsService() {
  const { userId, settingsReady } = useSessionStatus();
  useSettingsQuery(userId !== null && settingsReady);
  return null;
}

/** The account switcher names the member as the own profile was last loaded or saved. */
export function SavedAccountNameService() {
  const { userId } = useSessionStatus();
  const queryClient = useQueryClient();
  useEffect(() => {
    if (!userId) return;
    const remember = (profile: OwnProfile | undefined) => rememberSavedAccountProfile(userId, { displayName: profile?.displayName });
    remember(queryClient.getQueryData<OwnProfile>(queryKeys.ownProfile()));
    return queryClient.getQueryCache().subscribe((event) => {
      if (event.type === "updated" && event.action.type === "success" && event.query.queryKey[0] === queryKeys.ownProfile()[0]) {
        remember(event.query.state.data as OwnProfile | undefined);
      }
    });
  }, [userId, queryClient]);
  return null;
}

/**
 * The member's offline copies: before the member's records load, a page of
 * another build drops them; the stored answers fill the query cache with the
 * records, and every answer from then on is kept.
 */
export function provideOfflineCopies(queryClient: QueryClient): () => void {
  const undo = [
    registerMemberPreparation("buildCheck", (member) => (member.profileId ? offlineCache().checkBuild() : undefined)),
    registerMemberLoader("queries", async (member) => {
      if (member.profileId) await new QueryPersistence(queryClient, offlineCache()).restore();
    }),
  ];
  return () => undo.forEach((u) => u());
}

export function OfflineCacheService() {
  const { userId, settingsReady } = useSessionStatus();
  const queryClient = useQueryClient();
  useEffect(() => {
    if (!userId || !settingsReady) return;
    return new QueryPersistence(queryClient, offlineCache()).start();
  }, [userId, settingsReady, queryClient]);
  return null;
}

// Hides an older version kept locally move to the service at every profile start.
registerMemberTask("profile-hide", (member) => void moveLocalHides({
  hiddenIds: async () => (await profileApi().getHiddenProfiles()).map((p) => p.profileId),
  hide: (id) => profileApi().hideProfile(id),
}, member.isCurrent));

const KEEP_ONLINE_MS = 300_000;

/** Away from the browse grid, the member's place still reaches the service every 5 minutes (not in incognito). */
export function KeepOnlineService() {
  const { userId, settingsReady } = useSessionStatus();
  const { geohash, useAutoLocation } = usePreferences();
  const queryClient = useQueryClient();
  const location = useLocation();
  const path = useRef(location.pathname);
  path.current = location.pathname;
  useEffect(() => {
    if (!userId || !settingsReady || !geohash) return;
    const timer = setInterval(() => {
      const settings = queryClient.getQueryData<MySettings>(queryKeys.settings());
      if (path.current === "/" || settings?.privacy?.incognito === true) return;
      profileApi().getBrowseCards({ geohash, manual: String(!useAutoLocation) })
        .catch((error) => logger.warn("[grid] background keep-online refresh failed", error));
    }, KEEP_ONLINE_MS);
    return () => clearInterval(timer);
  }, [userId, settingsReady, geohash, useAutoLocation, queryClient]);
  return null;
}

/** The browse and album screens' memory copies belong to one member: a change of member drops them. */
export function BrowseCachesService() {
  const { userId } = useSessionStatus();
  const previous = useRef(userId);
  useEffect(() => {
    if (previous.current === userId) return;
    previous.current = userId;
    dropBrowseMemory();
    dropProfileMemory();
    mediaApi().dropCaches();
  }, [userId]);
  return null;
}

/** Genders, pronouns and tag categories, fetched once signed in so screens never wait for them. */
export function ReferenceListsService() {
  const { userId } = useSessionStatus();
  const queryClient = useQueryClient();
  useEffect(() => {
    if (!userId) return;
    prefetchReferenceLists(queryClient, userId).catch((error) => logger.warn("[catalogs] could not load the reference lists", error));
  }, [userId, queryClient]);
  return null;
}

/** The member's translation keys, once the settings are read. */
export function TranslationService() {
  const { userId, settingsReady } = useSessionStatus();
  useEffect(() => {
    if (!userId || !settingsReady) return;
    if (isShellPresent()) void translationSettings.load();
  }, [userId, settingsReady]);
  return null;
}

export function LifecycleService() {
  const { userId } = useSessionStatus();
  useEffect(() => {
    if (!userId || !isShellPresent()) return;
    const signals = new LifecycleSignals((cmd, args) => nativeBridge().callMethod(cmd, args), undefined, realtimeReconnector());
    signals.start();
    return () => signals.stop();
  }, [userId]);
  return null;
}

export function ReconnectServiceMount() {
  const { userId, settingsReady } = useSessionStatus();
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

/** The real-time chat of the signed-in member, once the settings are read. */
export function ChatRealtimeService() {
  const { userId, settingsReady } = useSessionStatus();
  const queryClient = useQueryClient();
  const location = useLocation();
  const path = useRef(location.pathname);
  path.current = location.pathname;
  useEffect(() => {
    if (!userId || !settingsReady || !isShellPresent()) return;
    let current = true;
    const stop = startChatRealtime({
      userId,
      isCurrent: () => current,
      api: chatApi(),
      native: {
        invoke: (cmd, args) => nativeBridge().callMethod(cmd, args),
        listen: (event, handler) => listen<unknown>(event, (e) => handler(e.payload)),
        scanMedia: (data) => nativeLayer().explicitMedia.scan(data),
      },
      invalidate: (key) => void queryClient.invalidateQueries({ queryKey: [...key] }),
      path: () => path.current,
      t: translate,
    });
    return () => {
      current = false;
      stop();
    };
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
