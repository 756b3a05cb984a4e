import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { TEXT_LIMIT, waitText, type ReadMark } from "../../api/chatApi";
import { isPageMadeId, isQueuedId, offlineMessageId, type ChatMessage, type OutgoingMessage } from "../../data/chatRecords";
import type { InboxEntry } from "../../data/conversationsStore";
import { displayText } from "../../data/messagesStore";
import { chatLog, contactStatus, conversations, messageSender, messages } from "../../data/stores";
import { humanMessage } from "../../lib/errors";
import { describeMessage } from "../../lib/notices";
import { cutAtCodePoint } from "../../lib/textCut";
import { formatDateTime } from "../../lib/timeFormat";
import { videoCallEntryText } from "../../lib/videoCallEntry";
import { chatApi } from "../../native/useNativeBridge";
import { sameProfile } from "../../state/chatSocket";
import { openConversation } from "../../state/chatRealtime";
import { logger } from "../../state/logger";
import { privacySync } from "../../state/privacySync";
import { useSessionStatus } from "../../state/SessionProvider";
import { translate } from "../../app/i18n";
import { showToast } from "../../app/toasts";
import { useChatTranslation } from "./useChatTranslation";
import { CallMenuEntry } from "./CallMenuEntry";
import { hookedUpPath } from "../SexualHealth/healthShared";
import { GifPicker, type Picked } from "./GifPicker";
import { gifMessageBody } from "../../lib/gifs";
import { gifPictureUrl } from "../../state/gifs";
import { groupStore } from "../../state/groups";
import { GroupInviteActions } from "./GroupInvites";
import { GroupPanel, useGroup } from "./GroupPanel";
import { SavedPhrasesPanel } from "./SavedPhrasesPanel";
import { ConversationGallery } from "./ConversationGallery";
import { MediaComposer } from "./MediaComposer";
import { hasMedia, MessageMedia } from "./MessageMedia";
import { AlbumMessage, isAlbumMessage } from "./AlbumMessage";
import { albumStore } from "../../data/albumStore";
import { ProfilePicture } from "../../components/ProfilePicture";
import { AddToAlbum, ShareAlbumPanel } from "../Albums/AlbumPickers";
import { useFollowBottom } from "./followBottom";
import { eventText, isEventMessage, isServiceMessage, nameList, ServiceMessage, type ThreadContext } from "./ServiceMessage";
import { editWindowMinutes, useAssignmentPayload, withinEditWindow } from "../../state/assignments";

// One conversation: its history from the local store, refreshed from the
// service, the composer, and what a member does with a message.

const TYPING_DELAY_MS = 300;
const RELOAD_EVENTS = ["qv:chat-store-changed", "qv:outbox-changed", "qv:outbox-sent", "qv:chat-dynamic-refresh"];

interface Failed {
  localId: string;
  message: ChatMessage;
  payload: OutgoingMessage;
  error: string;
}

/** The replied message as a sent message carries it: without its own reply and reactions. */
function replyPreview(message: ChatMessage): ChatMessage {
  return { ...message, reactions: [], dynamic: false, replyTo: null, localHistory: undefined };
}

/** Each member's latest read time: a later mark wins, an earlier one is kept. */
function mergeReads(old: ReadonlyMap<string, number>, marks: readonly ReadMark[]): ReadonlyMap<string, number> {
  if (marks.every((m) => (old.get(m.profileId) ?? -Infinity) >= m.readAt)) return old;
  const next = new Map(old);
  for (const m of marks) next.set(m.profileId, Math.max(next.get(m.profileId) ?? m.readAt, m.readAt));
  return next;
}

/** The other profile of a direct conversation, from its id when the store has no entry yet. */
function recipientOf(conversationId: string, entry: InboxEntry | null, userId: string | null): string | null {
  if (entry?.otherProfileId) return entry.otherProfileId;
  const match = /^(\d{1,19}):(\d{1,19})$/.exec(conversationId);
  if (!match) return null;
  return sameProfile(match[1], userId) ? match[2] : match[1];
}

function useHistory(conversationId: string) {
  const [list, setList] = useState<ChatMessage[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [peerReadAt, setPeerReadAt] = useState<number | null>(null);
  const [readBy, setReadBy] = useState<ReadonlyMap<string, number>>(new Map());
  const reload = useCallback(async () => {
    try {
      setList(await messages().allOf(conversationId));
    } catch (error) {
      logger.warn("[chat] reading the stored messages failed", error);
    }
  }, [conversationId]);

  const fetchPage = useCallback(async (before?: string) => {
    const startedAt = Date.now();
    try {
      const page = await chatApi().listMessages(conversationId, { before, limit: 20 });
      await chatLog().appendFetched(conversationId, page.items, startedAt);
      if (!before) setHasMore(page.hasMore);
      else if (!page.hasMore) setHasMore(false);
      if (page.readAt !== null) setPeerReadAt((old) => Math.max(old ?? 0, page.readAt ?? 0));
      setReadBy((old) => mergeReads(old, page.readBy));
    } catch (error) {
      logger.warn("[chat] loading messages failed", error);
    }
    await reload();
  }, [conversationId, reload]);

  useEffect(() => {
    void reload().then(() => fetchPage());
    const onChange = () => void reload();
    const onResync = () => void fetchPage();
    const onEvent = (e: Event) => {
      const frame = (e as CustomEvent).detail as { type?: string; data?: { conversationId?: string; readAt?: unknown; profileId?: unknown } };
      if (frame?.type === "conversation.read" && frame.data?.conversationId === conversationId && typeof frame.data.readAt === "number") {
        setPeerReadAt((old) => Math.max(old ?? 0, frame.data!.readAt as number));
        const reader = frame.data.profileId;
        if (typeof reader === "string" || typeof reader === "number") {
          setReadBy((old) => mergeReads(old, [{ profileId: String(reader), readAt: frame.data!.readAt as number }]));
        }
      }
    };
    for (const name of RELOAD_EVENTS) window.addEventListener(name, onChange);
    window.addEventListener("qv:chat-realtime-resync", onResync);
    window.addEventListener("qv:chat-realtime-event", onEvent);
    return () => {
      for (const name of RELOAD_EVENTS) window.removeEventListener(name, onChange);
      window.removeEventListener("qv:chat-realtime-resync", onResync);
      window.removeEventListener("qv:chat-realtime-event", onEvent);
    };
  }, [conversationId, reload, fetchPage]);

  // Album messages on screen keep their album's cover and thumbnails on the device.
  useEffect(() => void albumStore().capture(list), [list]);

  return { list, hasMore, peerReadAt, readBy, reload, loadOlder: () => fetchPage(list.find((m) => !isPageMadeId(m.id))?.id) };
}

function useTyping(conversationId: string, silent: () => boolean) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const inFlight = useRef(false);
  const sentTyping = useRef(false);
  useEffect(() => () => { if (timer.current) clearTimeout(timer.current); }, []);
  return (text: string) => {
    if (timer.current) clearTimeout(timer.current);
    if (text === "") {
      if (sentTyping.current) {
        sentTyping.current = false;
        void chatApi().sendTypingStatus(conversationId, false);
      }
      return;
    }
    timer.current = setTimeout(() => {
      if (inFlight.current || silent()) return;
      inFlight.current = true;
      sentTyping.current = true;
      void chatApi().sendTypingStatus(conversationId, true).finally(() => (inFlight.current = false));
    }, TYPING_DELAY_MS);
  };
}

/** Seconds until a slow-mode lock of the group ends, counted down each second. */
function useSlowModeLock(groupId: string | null, changes: number): number {
  const left = () => (groupId ? Math.max(0, Math.ceil((groupStore().locks.lockedUntil(groupId) - Date.now()) / 1000)) : 0);
  const [seconds, setSeconds] = useState(left);
  useEffect(() => {
    setSeconds(left());
    if (!groupId) return;
    const timer = setInterval(() => setSeconds(left()), 1000);
    return () => clearInterval(timer);
  }, [groupId, changes]);
  return seconds;
}

export function ConversationScreen({ conversationId }: { conversationId: string }) {
  const { t, i18n } = useTranslation();
  const { userId } = useSessionStatus();
  const [entry, setEntry] = useState<InboxEntry | null>(null);
  const { list, hasMore, peerReadAt, readBy, reload, loadOlder } = useHistory(conversationId);
  const [draft, setDraft] = useState("");
  const [editing, setEditing] = useState<ChatMessage | null>(null);
  const editWindow = editWindowMinutes(useAssignmentPayload("chat-message-edit"));
  const [replyingTo, setReplyingTo] = useState<ChatMessage | null>(null);
  const [failed, setFailed] = useState<Failed[]>([]);
  // Sent and not answered yet: shown until the service has them.
  const [sending, setSending] = useState<ChatMessage[]>([]);
  const [typing, setTyping] = useState(false);
  const [picking, setPicking] = useState(false);
  const [showGallery, setShowGallery] = useState(false);
  const [sharingAlbum, setSharingAlbum] = useState(false);
  const [original, setOriginal] = useState<ChatMessage | null>(null);
  // What each queued row was sent as, to offer it again when it is refused.
  const pending = useRef(new Map<string, OutgoingMessage>());
  const privacy = privacySync();
  const privacyRecord = useSyncExternalStore(privacy.record.subscribe, privacy.record.get);
  const quiet = privacy.quiet(conversationId, privacyRecord);
  const quietRef = useRef(quiet);
  quietRef.current = quiet;
  const typingSignal = useTyping(conversationId, () => quietRef.current);
  const isGroup = conversationId.startsWith("group:");
  const isOwn = useCallback((senderId: string) => sameProfile(senderId, userId), [userId]);
  const translation = useChatTranslation(conversationId, list, isOwn);
  const group = useGroup(isGroup ? conversationId.slice("group:".length) : null);
  const [showGroup, setShowGroup] = useState(false);
  const [showPhrases, setShowPhrases] = useState(false);
  const lockedFor = useSlowModeLock(group?.id ?? null, list.length);
  const follow = useFollowBottom<HTMLDivElement, HTMLDivElement>();

  useEffect(() => {
    openConversation.set(conversationId);
    void conversations().get(conversationId).then(setEntry, (error) => logger.warn("[chat] reading the conversation failed", error));
    // Opened is read: the Inbox count drops now, not at the next sync.
    void conversations().setUnreadCount(conversationId, 0)
      .then(() => window.dispatchEvent(new Event("qv:inbox-changed")), (error) => logger.warn("[chat] clearing the unread count failed", error));
    return () => {
      if (openConversation.get() === conversationId) openConversation.set(null);
    };
  }, [conversationId]);

  useEffect(() => {
    const onTyping = (e: Event) => {
      const detail = (e as CustomEvent).detail as { conversationId?: string; profileId?: string; status?: string };
      if (detail?.conversationId === conversationId && !sameProfile(detail.profileId, userId)) setTyping(detail.status === "Typing");
    };
    const onFailed = (e: Event) => {
      const detail = (e as CustomEvent).detail as { localMessageId: string; conversationId: string; error: unknown };
      if (detail.conversationId !== conversationId) return;
      const payload = pending.current.get(detail.localMessageId);
      const message = list.find((m) => m.id === detail.localMessageId);
      pending.current.delete(detail.localMessageId);
      if (payload && message) {
        const error = humanMessage(detail.error, t("chat.send_failed", "Failed to send"));
        setFailed((f) => [...f, { localId: detail.localMessageId, message, payload, error }]);
      }
    };
    window.addEventListener("qv:typing-status", onTyping);
    window.addEventListener("qv:outbox-failed", onFailed);
    return () => {
      window.removeEventListener("qv:typing-status", onTyping);
      window.removeEventListener("qv:outbox-failed", onFailed);
    };
  }, [conversationId, userId, list, t]);

  // Read state: the newest message of someone else, once shown.
  const newestFromOther = [...list].reverse().find((m) => !sameProfile(m.senderId, userId) && !isPageMadeId(m.id));
  useEffect(() => {
    if (!newestFromOther) return;
    // A privacy sync under way may change whether a receipt goes: it is waited for.
    const messageId = newestFromOther.id;
    void privacy.idle()
      .then(() => chatApi().markRead(conversationId, messageId, !privacy.quiet(conversationId)))
      .catch((error) => logger.warn("[chat] marking read failed", error));
    void conversations().setLastRead(conversationId, newestFromOther.sentAt).catch(() => {});
  }, [conversationId, newestFromOther?.id]);
  // Apart from the read mark, so that the entry arriving later does not send it again.
  useEffect(() => {
    if (newestFromOther && entry?.otherProfileId) void contactStatus().clearUnread(entry.otherProfileId).catch(() => {});
  }, [newestFromOther?.id, entry?.otherProfileId]);

  const recipient = recipientOf(conversationId, entry, userId);
  const target: OutgoingMessage["to"] | null = isGroup ? { groupId: conversationId.slice("group:".length) } : recipient ? { profileId: recipient } : null;

  const queue = async (message: ChatMessage, payload: OutgoingMessage) => {
    const sender = messageSender();
    if (!sender) return;
    // The member's own message is shown even when they had scrolled up.
    follow.toBottom();
    pending.current.set(message.id, payload);
    setSending((s) => [...s, message]);
    const outcome = await sender.send(message, payload);
    if (outcome.kind === "failed") {
      // Nothing will send it: show it failed, with its retry.
      pending.current.delete(message.id);
      setFailed((f) => [...f, { localId: message.id, message, payload, error: humanMessage(outcome.error, t("chat.send_failed", "Failed to send")) }]);
    } else if (outcome.kind === "sent") {
      pending.current.delete(message.id);
    }
    await reload();
    setSending((s) => s.filter((m) => m.id !== message.id));
  };

  /** A new row of the member's own, sent as a reply when one is chosen. */
  const compose = (type: string, body: Record<string, unknown> | null, to: OutgoingMessage["to"]): [ChatMessage, OutgoingMessage] => {
    const quoted = replyingTo;
    setReplyingTo(null);
    const message: ChatMessage = {
      id: offlineMessageId(), conversationId, senderId: userId!, sentAt: Date.now(), editedAt: null, unsent: false, type,
      body, reactions: [], dynamic: false, replyTo: quoted ? replyPreview(quoted) : null,
    };
    return [message, { to, type, body, replyTo: quoted?.id ?? null }];
  };

  const send = async () => {
    const text = draft.trim();
    if (!text || text.length > TEXT_LIMIT || !target || !userId) return;
    setDraft("");
    typingSignal("");
    if (editing) {
      const original = editing;
      setEditing(null);
      try {
        const edited = await chatApi().editMessage(original.id, text);
        if (edited) await chatLog().appendMessages(conversationId, [edited]);
        await reload();
      } catch (error) {
        showToast(error instanceof Error ? error.message : t("chat.edit_failed", "Failed to edit message"));
      }
      return;
    }
    await queue(...compose("Text", { text }, target));
  };

  const sendPicked = async (picked: Picked) => {
    setPicking(false);
    if (!target || !userId) return;
    const type = picked.kind === "gif" ? "Giphy" : "Sticker";
    const body = picked.kind === "gif" ? gifMessageBody(picked.gif) : { stickerId: picked.sticker.id };
    await queue(...compose(type, body, target));
  };

  // A photo, video or voice message whose media is already on the service.
  const sendPayload = async (payload: OutgoingMessage) => {
    if (!userId) return;
    const [message, composed] = compose(payload.type, payload.body, payload.to);
    await queue(message, { ...payload, replyTo: composed.replyTo });
  };

  const retry = async (item: Failed) => {
    setFailed((f) => f.filter((x) => x.localId !== item.localId));
    await queue({ ...item.message, sentAt: Date.now() }, item.payload);
  };

  const act = async (work: () => Promise<unknown>, failure: string) => {
    try {
      await work();
    } catch (error) {
      showToast(error instanceof Error ? error.message : failure);
    }
    await reload();
  };

  const react = (message: ChatMessage) => act(async () => {
    if (message.reactions.some((r) => sameProfile(r.profileId, userId))) return;
    // Shown at once, taken back when the service refuses.
    await chatLog().appendMessages(conversationId, [{ ...message, reactions: [...message.reactions, { profileId: userId!, type: 1 }] }]);
    await reload();
    try {
      await chatApi().reactToMessage(message.id);
    } catch (error) {
      await messages().upsert(conversationId, [message]);
      throw error;
    }
  }, t("chat.react_failed", "Failed to react"));

  const unsend = (message: ChatMessage) => act(async () => {
    await chatApi().unsendMessage(message.id);
    await chatLog().appendMessages(conversationId, [{ ...message, unsent: true, body: null }]);
  }, t("chat.unsend_failed", "Failed to unsend"));

  // The replied message in full: from the thread when it is there, else from the service.
  const showOriginal = async (id: string) => {
    const stored = list.find((m) => m.id === id);
    if (stored) return setOriginal(stored);
    try {
      const fetched = await chatApi().getMessage(id);
      if (fetched) setOriginal(fetched);
    } catch (error) {
      showToast(error instanceof Error ? error.message : t("chat.message_failed", "Failed to load message"));
    }
  };

  const removeForMe = (message: ChatMessage) => act(async () => {
    await chatApi().deleteMessage(message.id);
    await chatLog().removeMessage(message.id);
  }, t("chat.delete_failed", "Failed to delete"));

  const nameOf = (profileId: string) => entry?.entry.participants.find((p) => sameProfile(p.profileId, profileId))?.displayName
    || group?.members.find((m) => sameProfile(m.profileId, profileId))?.displayName || null;
  const thread: ThreadContext = { t: translate, language: i18n.language, nameOf, isOwn };
  const contentText = (message: ChatMessage) => message.unsent ? t("chat.unsent", "This message was unsent")
    : eventText(message, thread) ?? (message.type === "VideoCall" ? videoCallEntryText(message.body, translate)
      : displayText(message) || describeMessage(message.type, message.body, translate));
  const senderName = (senderId: string) => sameProfile(senderId, userId) ? t("chat.you", "You")
    : entry?.entry.participants.find((p) => sameProfile(p.profileId, senderId))?.displayName ?? name;
  const name = entry?.entry.name || group?.name || entry?.entry.participants[0]?.displayName || t("chat.conversation", "Conversation");
  const lastOwn = [...list].reverse().find((m) => sameProfile(m.senderId, userId) && !isPageMadeId(m.id));
  // In a group, who has read up to the member's last message.
  const seenBy = isGroup && lastOwn ? [...readBy].filter(([id, at]) => at >= lastOwn.sentAt && !isOwn(id)).map(([id]) => nameOf(id) || t("notify.someone", "Someone")) : [];
  const shown = [...list, ...sending.filter((m) => !list.some((x) => x.id === m.id))].filter((m) => !failed.some((f) => f.localId === m.id));

  return (
    <section className="screen conversation" aria-label={name}>
      <header className="screen-header conversation-header">
        <Link to="/chat" className="back-link" aria-label={t("chat.back", "Back to inbox")}>←</Link>
        {!isGroup && recipient && (
          <ProfilePicture hash={(entry?.entry.participants.find((p) => sameProfile(p.profileId, recipient)) ?? entry?.entry.participants[0])?.primaryMediaHash}
            size="320x320" className="conversation-avatar" />
        )}
        <h1>{name}</h1>
        {isGroup && entry?.entry.group && (
          <span className="inbox-meta">{t("chat.group_members", "{{count}} members", { count: entry.entry.group.memberCount, defaultValue_one: "{{count}} member" })}</span>
        )}
        <div className="conversation-menu" role="group" aria-label={t("chat.menu", "Chat options")}>
          {!isGroup && recipient && (
            <CallMenuEntry profileId={recipient} displayName={name} imageHash={entry?.entry.participants[0]?.primaryMediaHash ?? null} />
          )}
          {!isGroup && recipient && <Link className="link" to={hookedUpPath(conversationId)}>{t("health.hooked_up", "We just hooked up")}</Link>}
          {translation.available && (
            <button type="button" className="link" aria-pressed={translation.enabled} onClick={() => void translation.toggle()}>
              {t("auto_translate.chat_switch", "Auto-translate")}: {translation.enabled ? t("auto_translate.on", "On") : t("auto_translate.off", "Off")}
            </button>
          )}
        </div>
        {privacyRecord.showReadReceiptToggle && !conversationId.startsWith("invite:") && (
          <button type="button" className="link" aria-pressed={!privacy.hidesReceipts(conversationId, privacyRecord)}
            onClick={() => void privacy.toggleChat(conversationId)}>
            {t("chat.read_receipts", "Read receipts")}: {privacy.hidesReceipts(conversationId, privacyRecord) ? t("chat.read_receipts_off", "Off") : t("chat.read_receipts_on", "On")}
          </button>
        )}
        {group && (
          <button type="button" className="btn ghost" aria-expanded={showGroup} onClick={() => setShowGroup(!showGroup)}>{t("chat.group_info", "Group info")}</button>
        )}
        <button type="button" className="link" aria-expanded={showGallery} onClick={() => setShowGallery((v) => !v)}>
          {t("chat.gallery", "Shared media")}
        </button>
        {target && group?.myStatus !== "INVITED" && (
          <button type="button" className="link" aria-expanded={sharingAlbum} onClick={() => setSharingAlbum((v) => !v)}>
            {t("chat.share_album", "Share an album")}
          </button>
        )}
      </header>
      {group && showGroup && userId && <GroupPanel group={group} userId={userId} />}
      {showGallery && userId && <ConversationGallery conversationId={conversationId} ownId={userId} />}
      {sharingAlbum && target && <ShareAlbumPanel to={target} onDone={() => setSharingAlbum(false)} />}
      {original && (
        <section className="message-original" role="dialog" aria-label={t("chat.original_message", "Original message")}>
          <h2>{t("chat.original_message", "Original message")}</h2>
          <span className="message-sender">{senderName(original.senderId)}</span>
          <span className="message-text" dir="auto">{contentText(original)}</span>
          <span className="message-meta">{formatDateTime(original.sentAt, i18n.language, { dateStyle: "medium", timeStyle: "short" })}</span>
          <button type="button" className="btn ghost" onClick={() => setOriginal(null)}>{t("common.close", "Close")}</button>
        </section>
      )}
      <div className="conversation-scroll" ref={follow.boxRef}>
        <div className="conversation-content" ref={follow.contentRef}>
          {hasMore && <button type="button" className="btn" onClick={() => { follow.keepPlace(); void loadOlder(); }}>{t("chat.load_older", "Load older messages")}</button>}
          {shown.length === 0 && <p className="screen-empty">{t("chat.no_messages", "No messages yet.")}</p>}
          <ol className="message-list" aria-label={t("chat.messages", "Messages")}>
            {shown.map((message) => {
              const own = sameProfile(message.senderId, userId);
              const inFlight = sending.some((m) => m.id === message.id);
              // Stored under its local id: waiting in the outbox for the connection.
              const queued = !inFlight && isQueuedId(message.id);
              const isPending = inFlight || queued;
              const serviceKnows = !isPageMadeId(message.id);
              const event = isEventMessage(message);
              const sender = isGroup && !own && !event ? entry?.entry.participants.find((p) => sameProfile(p.profileId, message.senderId))?.displayName : null;
              const text = contentText(message);
              const reacted = message.reactions.length;
              const translated = message.unsent ? null : translation.shownFor(message);
              return (
                <li key={message.id} className={event ? "message event" : own ? "message own" : "message"} data-message-id={message.id} data-state={isPending ? "pending" : "sent"}>
                  {sender && <span className="message-sender">{sender}</span>}
                  {message.replyTo && !message.unsent && (
                    <blockquote className="message-quote" aria-label={t("chat.reply_to", "Reply to {{name}}", { name: senderName(message.replyTo.senderId) })}>
                      <button type="button" className="message-quote-open" title={t("chat.show_original", "Show the original message")}
                        onClick={() => void showOriginal(message.replyTo!.id)}>
                        <span className="message-sender">{senderName(message.replyTo.senderId)}</span>
                        <span dir="auto">{contentText(message.replyTo)}</span>
                      </button>
                    </blockquote>
                  )}
                  {isServiceMessage(message) ? <ServiceMessage message={message} ctx={thread} /> : hasMedia(message) ? <MessageMedia message={message} /> : isAlbumMessage(message) ? <AlbumMessage message={message} own={own} recipient={isGroup ? null : recipient} /> : message.type === "Giphy" && !message.unsent && typeof message.body?.urlPath === "string" ? (
                    <img className="message-gif" alt={t("chat.type_gif", "GIF")}
                      src={gifPictureUrl(String(message.body.previewPath || message.body.urlPath))} />
                  ) : <span className="message-text" dir="auto">{text}</span>}
                  {translated && (
                    <span className="message-translation" dir="auto" data-kind={translated.kind}>
                      {translated.kind === "translated" ? translated.text : t("auto_translate.already_in_language", "This message is already in your language.")}
                    </span>
                  )}
                  <span className="message-meta">
                    {formatDateTime(message.sentAt, i18n.language, { hour: "2-digit", minute: "2-digit" })}
                    {message.editedAt !== null && !message.unsent && ` · ${t("chat.edited", "edited")}`}
                    {inFlight && ` · ${t("chat.pending", "Sending…")}`}
                    {!isPending && own && message === lastOwn && !isGroup && peerReadAt !== null && peerReadAt >= message.sentAt && ` · ${t("chat.seen", "Seen")}`}
                    {!isPending && message === lastOwn && seenBy.length > 0 && ` · ${t("chat.seen_by", "Seen by {{names}}", { names: nameList(seenBy, i18n.language) })}`}
                    {reacted > 0 && ` · ❤ ${reacted}`}
                  </span>
                  {queued && <span className="message-note" role="status">{t("chat.saved_offline", "Saved. It'll be sent as soon as you're back online.")}</span>}
                  {serviceKnows && !message.unsent && event && (
                    <span className="message-actions">
                      <button type="button" className="link" onClick={() => void removeForMe(message)}>{t("chat.delete_for_me", "Delete for me")}</button>
                    </span>
                  )}
                  {serviceKnows && !message.unsent && !event && (
                    <span className="message-actions">
                      <button type="button" className="link" onClick={() => { setEditing(null); setReplyingTo(message); }}>{t("chat.reply", "Reply")}</button>
                      {!own && <button type="button" className="link" onClick={() => void react(message)}>{t("chat.react", "Like")}</button>}
                      {!own && translation.canTranslate(message) && (
                        <button type="button" className="link" onClick={() => translation.translateOne(message)}>{t("auto_translate.translate", "Translate")}</button>
                      )}
                      {own && message.type === "Text" && withinEditWindow(message.sentAt, Date.now(), editWindow) && (
                        <button type="button" className="link" onClick={() => { setReplyingTo(null); setEditing(message); setDraft(String(message.body?.text ?? "")); }}>
                          {t("chat.edit", "Edit")}
                        </button>
                      )}
                      {own && hasMedia(message) && typeof message.body?.mediaId === "string" && message.type !== "Audio" && <AddToAlbum mediaId={message.body.mediaId} />}
                      {own && <button type="button" className="link" onClick={() => void unsend(message)}>{t("chat.unsend", "Unsend")}</button>}
                      <button type="button" className="link" onClick={() => void removeForMe(message)}>{t("chat.delete_for_me", "Delete for me")}</button>
                    </span>
                  )}
                </li>
              );
            })}
            {failed.map((item) => (
              <li key={item.localId} className="message own failed" data-message-id={item.localId} data-state="failed">
                <span className="message-text" dir="auto">{String(item.message.body?.text ?? "")}</span>
                <span className="field-error" role="alert">{item.error}</span>
                <button type="button" className="link" onClick={() => void retry(item)}>{t("chat.retry", "Try again")}</button>
              </li>
            ))}
          </ol>
          {typing && <p className="chat-typing">{t("chat.typing", "Typing…")}</p>}
        </div>
      </div>
      {/* The composer and what it opens stay at the bottom of the window, under the scrolled list. */}
      <div className="conversation-composer">
        {picking && <GifPicker onSend={(picked) => void sendPicked(picked)} onClose={() => setPicking(false)} />}
        {group?.myStatus === "INVITED" && userId ? (
          <div className="composer" role="region" aria-label={t("chat.invited_to_group", "You're invited to this group")}>
            <p>{t("chat.invited_to_group", "You're invited to this group")}</p>
            <GroupInviteActions group={group} userId={userId} />
          </div>
        ) : <>
          <form className="composer" onSubmit={(e) => { e.preventDefault(); void send(); }}>
            {group && group.slowModeSeconds > 0 && (
              <p className="slow-mode" role="status">
                {lockedFor > 0
                  ? t("chat.slow_mode_wait", "Slow mode is on. You can write again in {{time}}.", { time: waitText(lockedFor) })
                  : t("chat.slow_mode_every", "Slow mode is on: one message every {{time}}.", { time: waitText(group.slowModeSeconds) })}
              </p>
            )}
            {showPhrases && <SavedPhrasesPanel onPick={(text) => setDraft((d) => cutAtCodePoint(d ? `${d} ${text}` : text, TEXT_LIMIT))} />}
            {replyingTo && (
              <div className="composer-reply" role="group" aria-label={t("chat.replying_to", "Replying to {{name}}", { name: senderName(replyingTo.senderId) })}>
                <blockquote className="message-quote">
                  <span className="message-sender">{senderName(replyingTo.senderId)}</span>
                  <span dir="auto">{contentText(replyingTo)}</span>
                </blockquote>
                <button type="button" className="link" onClick={() => setReplyingTo(null)}>{t("chat.cancel_reply", "Cancel reply")}</button>
              </div>
            )}
            {editing && (
              <p className="composer-editing">
                {t("chat.editing", "Editing a message")}{" "}
                <button type="button" className="link" onClick={() => { setEditing(null); setDraft(""); }}>{t("chat.cancel", "Cancel")}</button>
              </p>
            )}
            <textarea
              dir="auto"
              aria-label={t("chat.composer", "Message")}
              value={draft}
              maxLength={TEXT_LIMIT}
              rows={2}
              onChange={(e) => { setDraft(e.target.value); if (!editing) typingSignal(e.target.value); }}
              onKeyDown={(e) => { if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); void send(); } }}
            />
            <button type="button" className="btn" disabled={!target} onClick={() => setPicking(true)}>{t("gifs.open", "GIF")}</button>
            <button type="button" className="btn ghost" aria-expanded={showPhrases} onClick={() => setShowPhrases(!showPhrases)}>{t("chat.phrases", "Saved phrases")}</button>
            <button type="submit" className="btn" disabled={draft.trim() === "" || !target || (lockedFor > 0 && !editing)}>{editing ? t("chat.save", "Save") : t("chat.send", "Send")}</button>
          </form>
          {!editing && <MediaComposer to={target} onSend={sendPayload} />}
        </>}
      </div>
    </section>
  );
}
