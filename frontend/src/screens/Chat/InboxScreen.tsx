import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { Link, useParams } from "react-router";
import { ScreenFrame } from "../../components/FullScreen";
import { toParticipants } from "../../data/chatRecords";
import { otherParticipant, type InboxEntry } from "../../data/conversationsStore";
import { readSetting, writeSetting } from "../../data/settingsTable";
import {
  defaultInboxFilters, inboxQuery, INBOX_FILTERS_SETTING, narrowsList, readInboxFilters, showsRow, type InboxFilterRecord,
} from "../../lib/inboxFilters";
import { contactStatus, conversations } from "../../data/stores";
import { chatApi } from "../../native/useNativeBridge";
import { channelStatus } from "../../state/chatRealtime";
import { COMPLETED_KEY, syncPhase } from "../../state/inboxSync";
import { logger } from "../../state/logger";
import { useSessionStatus } from "../../state/SessionProvider";
import { ConversationScreen } from "./ConversationScreen";
import { NewGroupForm } from "./GroupPanel";
import { GroupInviteList, useGroupInvites } from "./GroupInvites";
import { InboxFilterSheet } from "./InboxFilterSheet";
import { InboxRowActions } from "./InboxRowActions";
import { useMarkSeen } from "../../state/seenMarks";
import { useAssignmentOn } from "../../state/assignments";

// The inbox: the stored conversations, kept current by the real-time
// channel, reloaded from the service while the channel is down.

const STORE_EVENTS = ["qv:chat-store-changed", "qv:inbox-synced", "qv:chat-realtime-resync", "qv:outbox-changed", "qv:chat-archive-state", "qv:chat-hide-state"];

/** How often the first page is reloaded while the channel is not connected. */
export function pollInterval(status: string, hiddenAtSetup: boolean): number {
  const base = status === "reconnecting" || status === "error" ? 12_000 : 20_000;
  return hiddenAtSetup ? Math.max(base * 2, 30_000) : base;
}

export function InboxScreen() {
  const { conversationId } = useParams();
  if (conversationId) return <ConversationScreen key={conversationId} conversationId={conversationId} />;
  return <Inbox />;
}

/** The member's filter record, null until the profile's settings are ready and it was read. */
function useInboxFilters(settingsReady: boolean): [InboxFilterRecord | null, (next: InboxFilterRecord) => void] {
  const [record, setRecord] = useState<InboxFilterRecord | null>(null);
  useEffect(() => {
    if (!settingsReady) return;
    let live = true;
    readSetting(INBOX_FILTERS_SETTING).then((stored) => live && setRecord(readInboxFilters(stored)), (error) => {
      logger.warn("[inbox] reading the filters failed", error);
      if (live) setRecord(defaultInboxFilters());
    });
    return () => { live = false; };
  }, [settingsReady]);
  const apply = (next: InboxFilterRecord) => {
    setRecord(next);
    writeSetting(INBOX_FILTERS_SETTING, next).catch((error) => logger.warn("[inbox] storing the filters failed", error));
  };
  return [record, apply];
}

function useInbox(userId: string | null, filters: InboxFilterRecord | null) {
  const [entries, setEntries] = useState<InboxEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // With a narrowed list only the conversations the service answered show.
  const answered = useRef<Set<string> | null>(null);
  // An answer for filters since changed shows nothing.
  const currentFilters = useRef(filters);
  currentFilters.current = filters;
  const fromStore = useCallback(async () => {
    if (!filters) return;
    try {
      const list = await conversations().list({ includeArchived: true });
      if (currentFilters.current !== filters) return;
      const listed = answered.current;
      if (narrowsList(filters) && !listed) return;
      setEntries(list.filter((e) => showsRow(filters, { pinned: e.entry.pinned, archived: e.archived, hidden: e.hidden })
        && (!narrowsList(filters) || listed!.has(e.conversationId))));
    } catch (e) {
      logger.warn("[inbox] reading the stored conversations failed", e);
      setError(e instanceof Error ? e.message : String(e));
    }
  }, [filters]);

  const fromService = useCallback(async () => {
    if (!userId || !filters) return;
    try {
      const page = await chatApi().listConversations(null, inboxQuery(filters));
      if (currentFilters.current !== filters) return;
      answered.current = new Set(page.conversations.map((c) => c.id).filter((id): id is string => typeof id === "string"));
      for (const record of page.conversations) {
        if (typeof record.id !== "string") continue;
        await conversations().upsert(record as never, otherParticipant(toParticipants(record.participants), userId));
      }
      setError(null);
      if (page.conversations.length === 0) setEntries((old) => old ?? []);
    } catch (e) {
      logger.warn("[inbox] loading the first page failed", e);
      setError(e instanceof Error ? e.message : String(e));
    }
    await fromStore();
  }, [userId, filters, fromStore]);

  useEffect(() => {
    if (!filters) return;
    answered.current = null;
    let live = true;
    void (async () => {
      // Before the first full walk the store may hold only part of the list: wait for the service.
      if ((await readSetting<boolean>(COMPLETED_KEY).catch(() => null)) === true && live) await fromStore();
      if (live) await fromService();
    })();
    const reload = () => void fromStore();
    const resync = () => void fromService();
    for (const name of STORE_EVENTS) window.addEventListener(name, name === "qv:chat-realtime-resync" ? resync : reload);
    const onVisible = () => document.visibilityState === "visible" && void fromService();
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      live = false;
      for (const name of STORE_EVENTS) window.removeEventListener(name, name === "qv:chat-realtime-resync" ? resync : reload);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [filters, fromStore, fromService]);

  const status = useSyncExternalStore(channelStatus.subscribe, channelStatus.get);
  useEffect(() => {
    if (status === "connected") return;
    const timer = setInterval(() => {
      if (document.visibilityState !== "hidden") void fromService();
    }, pollInterval(status, document.visibilityState === "hidden"));
    return () => clearInterval(timer);
  }, [status, fromService]);

  return { entries, error, reload: fromStore };
}

function Inbox() {
  const { t } = useTranslation();
  const { userId, settingsReady } = useSessionStatus();
  const [filters, setFilters] = useInboxFilters(settingsReady);
  const [filtering, setFiltering] = useState(false);
  const { entries, error, reload } = useInbox(userId, filters);
  useMarkSeen(["inbox"], entries);
  const invites = useGroupInvites(userId !== null && settingsReady);
  const phase = useSyncExternalStore(syncPhase.subscribe, syncPhase.get);
  const [unread, setUnread] = useState<Map<string, number>>(new Map());
  useEffect(() => {
    if (!entries) return;
    const ids = entries.map((e) => e.otherProfileId).filter((id): id is string => id !== null);
    void contactStatus().statusesOf(ids).then((statuses) => setUnread(new Map([...statuses].map(([id, s]) => [id, s.unreadCount]))))
      .catch(() => setUnread(new Map()));
  }, [entries]);

  const visible = entries ?? [];
  const [creating, setCreating] = useState(false);
  const groupChats = useAssignmentOn("group-chats");
  return (
    <ScreenFrame title={t("nav.inbox", "Inbox")}
      actions={
        <>
          <button type="button" className="btn ghost" aria-expanded={filtering} disabled={!filters} onClick={() => setFiltering(true)}>
            {t("chat_filters.open", "Filters")}{filters && narrowsList(filters) ? " •" : ""}
          </button>
          {groupChats && !creating && <button type="button" className="btn ghost" onClick={() => setCreating(true)}>{t("chat.new_group", "New group")}</button>}
          <Link to="/chat/albums">{t("albums.title", "Shared Albums")}</Link>
        </>
      }>
      {creating && <NewGroupForm onClose={() => setCreating(false)} />}
      {filtering && filters && (
        <InboxFilterSheet record={filters} onClose={() => setFiltering(false)} onApply={(next) => { setFiltering(false); setFilters(next); }} />
      )}
      {phase.phase === "syncing_list" && <p className="chat-sync">{t("chat.sync_list", "Updating your chats…")}</p>}
      {phase.phase === "syncing_messages" && (
        <p className="chat-sync">{t("chat.sync_messages", "Loading new messages ({{completed}} of {{total}})…", { completed: phase.completed, total: phase.total })}</p>
      )}
      {userId && <GroupInviteList invites={invites} userId={userId} onAnswered={() => void reload()} />}
      {phase.phase === "syncing_history" && (
        <p className="chat-sync">{t("chat.sync_history", "Loading older messages ({{completed}} of {{total}})…", { completed: phase.completed, total: phase.total })}</p>
      )}
      {error && visible.length === 0 && <p className="field-error" role="alert">{error}</p>}
      {entries === null && !error && <p className="screen-empty">{t("chat.loading", "Loading chats…")}</p>}
      {entries !== null && visible.length === 0 && !error && <p className="screen-empty">{t("chat.empty", "No conversations yet.")}</p>}
      {visible.length > 0 && (
        <ul className="list inbox-list" aria-label={t("chat.conversations", "Conversations")}>
          {visible.map((entry) => {
            const record = entry.entry;
            const other = record.participants.find((p) => p.profileId === entry.otherProfileId) ?? record.participants[0];
            const name = record.name || other?.displayName || t("notify.someone", "Someone");
            const count = entry.otherProfileId ? unread.get(entry.otherProfileId) ?? record.unreadCount : record.unreadCount;
            const preview = record.lastMessage?.text ?? (record.lastMessage ? t("chat.type_other", "Message") : "");
            return (
              <li key={entry.conversationId}>
                <Link to={`/chat/${encodeURIComponent(entry.conversationId)}`} className="inbox-row" data-conversation={entry.conversationId}>
                  <span className="inbox-name">
                    {record.pinned && <span aria-label={t("chat.pinned", "Pinned")}>📌 </span>}
                    {record.muted && <span aria-label={t("chat.muted", "Muted")}>🔕 </span>}
                    {entry.archived && <span className="inbox-meta">{t("chat.archived", "Archived")} · </span>}
                    {name}
                    {record.group && <span className="inbox-meta"> · {t("chat.group_members", "{{count}} members", { count: record.group.memberCount, defaultValue_one: "{{count}} member" })}</span>}
                  </span>
                  <span className="inbox-preview" dir="auto">{preview}</span>
                  {count > 0 && <span className="badge" aria-label={t("chat.unread", "{{count}} unread", { count })}>{count}</span>}
                </Link>
                <InboxRowActions entry={entry} name={name} onChanged={() => void reload()} />
              </li>
            );
          })}
        </ul>
      )}
    </ScreenFrame>
  );
}
