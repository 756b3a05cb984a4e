import type { ChatApi, Translate } from "../api/chatApi";
import { chatLog, contactStatus, conversationArchive, conversationHide, conversations, messages } from "../data/stores";
import { readSetting, writeSetting } from "../data/settingsTable";
import { createStore } from "../lib/store";
import { ChatEventProcessor } from "./chatEvents";
import { ChatFollower } from "./chatFollower";
import { ChatSocket, setChatSocket, type ChannelStatus, type ChatSocketDeps } from "./chatSocket";
import { syncInbox } from "./inboxSync";
import { logger } from "./logger";
import { groupStore } from "./groups";
import { vibrate } from "../lib/haptics";
import type { ChatMessage } from "../data/chatRecords";
import { DesktopNotices, dismissBanner, followWindowFocus, isInFront, noticeSettings, holdDesktopNotices, showBanner } from "./notices";

// The signed-in member's real-time chat: the channel client, the event
// follower in front of the event processor, resynchronisation after a
// reconnect, and the inbox synchronisation.

export const RESYNC_THROTTLE_MS = 2_000;

export const channelStatus = createStore<ChannelStatus>("idle");

/** The conversation the chat screen shows, for the notices. */
export const openConversation = createStore<string | null>(null);

export interface ChatRealtimeOptions {
  userId: string;
  isCurrent(): boolean;
  api: ChatApi;
  native: Pick<ChatSocketDeps, "invoke" | "listen" | "scanMedia">;
  invalidate(key: readonly unknown[]): void;
  path(): string;
  t: Translate;
}

function dispatch(name: string, detail?: unknown): void {
  window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
}

/** Starts everything for one member; answers the function that stops it. */
export function startChatRealtime(options: ChatRealtimeOptions): () => void {
  const { api, userId } = options;
  const desktop = new DesktopNotices((cmd, args) => options.native.invoke(cmd, args));
  const releaseDesktop = holdDesktopNotices(desktop);
  const stopFocus = followWindowFocus(options.native);
  let lastResync = 0;
  let stopped = false;
  const current = () => !stopped && options.isCurrent();

  const resync = (reason: string) => {
    const now = Date.now();
    if (now - lastResync < RESYNC_THROTTLE_MS) return;
    lastResync = now;
    logger.info("[chat-ws] resync", reason);
    options.invalidate(["interest", "list"]);
    dispatch("qv:chat-realtime-resync");
  };
  const runInboxSync = () => {
    if (!current()) return;
    void syncInbox({
      api, conversations: conversations(), messages: messages(), chatLog: chatLog(), contacts: contactStatus(),
      readSetting: (key) => readSetting(key), writeSetting: (key, value) => writeSetting(key, value), userId, isCurrent: current,
    }).then(() => current() && dispatch("qv:inbox-synced"));
  };

  const processor = new ChatEventProcessor({
    ownId: () => userId,
    ack: (id) => api.ackEvent(id),
    chatLog: chatLog(), messages: messages(), conversations: conversations(), contacts: contactStatus(),
    archive: conversationArchive(), hide: conversationHide(), groups: groupStore(),
    refreshMessages: (id, ids) => api.refreshMessages(id, ids),
    openConversation: () => openConversation.get(),
    inFront: isInFront,
    visible: () => document.visibilityState === "visible",
    path: options.path,
    settings: noticeSettings,
    banner: showBanner,
    vibrate: () => vibrate(),
    dismissBanner,
    desktop: (title, body, group, messageId) => void desktop.show(title, body, group, messageId),
    withdrawDesktop: (messageId) => void desktop.withdraw(messageId),
    clearNotices: (id) => void desktop.clear(id),
    dispatch,
    invalidate: options.invalidate,
    unknownConversation: () => runInboxSync(),
    t: options.t,
  });

  const follower = new ChatFollower({
    listEvents: (after) => api.listChatEvents(after),
    apply: async (frame, replay) => {
      await processor.process(frame, replay);
      dispatch("qv:chat-store-changed", { conversationId: (frame.data as { conversationId?: unknown } | undefined)?.conversationId ?? null });
    },
    readSetting: (key) => readSetting(key),
    writeSetting: (key, value) => writeSetting(key, value),
    isCurrent: current,
    onCaughtUp: (reset) => {
      resync("caught up");
      if (reset) runInboxSync();
    },
  });

  const afterGap = () => {
    void follower.requestCatchUp().then(() => {
      resync("reconnect");
      runInboxSync();
    });
  };

  const socket = new ChatSocket(options.native, {
    getOwnProfileId: () => userId,
    onStatusChange: (status) => {
      channelStatus.set(status);
      dispatch("qv:chat-realtime-status", status);
    },
    onReconnect: afterGap,
    onEventsDropped: afterGap,
    onEvent: (frame) => void follower.onLive(frame),
    onParseError: (raw, error) => logger.warn("[chat-ws:bridge:parse-error]", raw.slice(0, 200), error),
  });
  setChatSocket(socket);
  void socket.start();
  void follower.start().then(runInboxSync);
  const clearOpened = openConversation.subscribe(() => {
    const id = openConversation.get();
    if (id) void desktop.clear(id);
  });
  // The markers the page adds when a block starts or ends.
  const systemMessages = (event: Event) => {
    const markers = (event as CustomEvent<unknown>).detail;
    if (Array.isArray(markers) && current()) void processor.systemMessages(markers as ChatMessage[]);
  };
  window.addEventListener("qv:chat-system-message", systemMessages);

  return () => {
    stopped = true;
    clearOpened();
    stopFocus();
    releaseDesktop();
    window.removeEventListener("qv:chat-system-message", systemMessages);
    socket.stop({ suppressStatus: true });
    setChatSocket(null);
    channelStatus.set("idle");
    void follower.stop();
  };
}
