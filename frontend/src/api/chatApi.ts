import { toChatMessage, type ChatMessage, type OutgoingMessage } from "../data/chatRecords";
import { ApiFunctionError, ApiProblem } from "../lib/errors";
import type { Api } from "./api";
import type { AlbumCache, AlbumDetail, AlbumSummary, ShareExpiration } from "./mediaApi";
import { SERVICE_ROUTES as R } from "./routes";
import type { EventLogPage } from "../state/chatFollower";
import type { ServiceFrame } from "../state/chatSocket";
import { logger } from "../state/logger";

// The chat endpoints: the inbox, history, sending and changing messages,
// read and typing state, the event log, groups, phrases, automation and
// stickers. Sending goes over the real-time channel first.

export const TEXT_LIMIT = 1000;
const UNLIMITED_VIEWS = 999999;

export type Translate = (key: string, fallback: string, values?: Record<string, unknown>) => string;
/** The English defaults, for callers without a translation function. */
export const english: Translate = (_key, fallback, values) =>
  fallback.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values?.[name] ?? ""));

/** A wait as "m:ss", or "h:mm:ss" from one hour on, rounded up to whole seconds. */
export function waitText(seconds: number): string {
  return clockText(Math.ceil(seconds));
}

/** Whole seconds as "m:ss", or "h:mm:ss" from one hour on. */
export function clockText(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

function localDate(text: string | undefined): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? "");
  if (!match) return null;
  const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  return date.getMonth() === Number(match[2]) - 1 && date.getDate() === Number(match[3]) ? date : null;
}

/** Two local calendar dates as the local midnights that bound them; swapped when reversed. */
export function activityRange(from?: string, to?: string): { activeFrom?: number; activeBefore?: number } {
  let first = localDate(from);
  let last = localDate(to);
  if (first && last && first > last) [first, last] = [last, first];
  const out: { activeFrom?: number; activeBefore?: number } = {};
  if (first) out.activeFrom = first.getTime();
  if (last) out.activeBefore = new Date(last.getFullYear(), last.getMonth(), last.getDate() + 1).getTime();
  return out;
}

export interface InboxFilters {
  unread?: boolean;
  favorites?: boolean;
  online?: boolean;
  rightNow?: boolean;
  verified?: boolean;
  couples?: boolean;
  needsReply?: boolean;
  pinned?: boolean;
  maxDistanceMeters?: number;
  positions?: string[];
  genders?: string[];
  ageMin?: number;
  ageMax?: number;
  activeFromDate?: string;
  activeBeforeDate?: string;
}

export interface InboxPage {
  conversations: Record<string, unknown>[];
  total: number;
  nextCursor: string | null;
}

/** When one member of the conversation last read it. */
export interface ReadMark {
  profileId: string;
  readAt: number;
}

export interface MessagePage {
  items: ChatMessage[];
  readAt: number | null;
  seenAt: number | null;
  /** Each other member's read time; a group's "Seen by" comes from it. */
  readBy: ReadMark[];
  hasMore: boolean;
}

/** The group's local lock under slow mode, until a time. */
export interface SlowModeLocks {
  lockedUntil(groupId: string): number;
  lock(groupId: string, until: number): void;
}

export function memorySlowModeLocks(): SlowModeLocks {
  const locks = new Map<string, number>();
  return { lockedUntil: (id) => locks.get(id) ?? 0, lock: (id, until) => void locks.set(id, until) };
}

export interface ChatApiDeps {
  api: Api;
  sendOverChannel(type: string, data: unknown): Promise<unknown>;
  /** The group's slow mode and own role, when known. */
  groupRules?(groupId: string): { slowModeSeconds: number; myRole: string } | null;
  locks?: SlowModeLocks;
  /** The service's per-conversation auto-translate flags of every list it answers. */
  autoTranslateFlags?(conversations: readonly Record<string, unknown>[]): void;
  /** After an expiring send, whether it worked or not. */
  expiringQuotaChanged?(): void;
  /** The albums module's own-album memory copy, which the chat's album calls share. */
  albums?: AlbumCache;
  t?: Translate;
  now?: () => number;
}

const bool = (value: boolean | undefined) => (value ? true : undefined);
const list = (value: string[] | undefined) => (value && value.length > 0 ? value.join(",") : undefined);
const sorted = (items: ChatMessage[]) => [...items].sort((a, b) => a.sentAt - b.sentAt);
const messagesOf = (value: unknown) =>
  (Array.isArray(value) ? value : []).map(toChatMessage).filter((m): m is ChatMessage => m !== null);
const readMarksOf = (value: unknown): ReadMark[] => (Array.isArray(value) ? value : []).flatMap((mark) => {
  const { profileId, readAt } = (mark ?? {}) as { profileId?: unknown; readAt?: unknown };
  const id = typeof profileId === "number" ? String(profileId) : profileId;
  return typeof id === "string" && id !== "" && typeof readAt === "number" && Number.isFinite(readAt) ? [{ profileId: id, readAt }] : [];
});

function usesExpiringQuota(message: OutgoingMessage): boolean {
  if (message.type === "ExpiringImage") return true;
  if (message.type !== "Video" && message.type !== "PrivateVideo") return false;
  const views = message.body?.viewsRemaining ?? message.body?.maxViews;
  return typeof views === "number" && views < UNLIMITED_VIEWS;
}

export function createChatApi(deps: ChatApiDeps) {
  const { api } = deps;
  const t = deps.t ?? english;
  const now = deps.now ?? Date.now;
  const locks = deps.locks ?? memorySlowModeLocks();

  const slowModeError = (seconds: number, problem?: ApiProblem) =>
    new ApiFunctionError(t("chat.slow_mode_wait", "Slow mode is on. You can write again in {{time}}.", { time: waitText(seconds) }),
      problem?.status ?? 429, problem?.problem);

  const translateSendFailure = (error: unknown, groupId: string | null): unknown => {
    if (!(error instanceof ApiProblem)) return error;
    const problem = error.problem as { reason?: unknown; retryAfterSeconds?: unknown };
    if (error.code === "rate_limited" && problem.reason === "slow_mode") {
      const seconds = Math.max(1, Number(problem.retryAfterSeconds) || 1);
      if (groupId) locks.lock(groupId, now() + seconds * 1000);
      return slowModeError(seconds, error);
    }
    if (error.code === "profile_photo_required") {
      const message = problem.reason === "face"
        ? t("chat.photo_required_face", "This profile only chats with profiles that show their face. Add a face photo to your profile, or start with a photo, video or album that shows your face.")
        : t("chat.photo_required", "This profile only chats with profiles that have a profile photo. Add one, or start with a photo, video or album.");
      return new ApiFunctionError(message, error.status, error.problem);
    }
    return error;
  };

  const postMessage = async (message: OutgoingMessage) => {
    const stored = toChatMessage(await api<unknown>(R.sendMessage, { body: message, failure: t("chat.send_failed", "Failed to send") }));
    if (!stored) throw new ApiFunctionError(t("chat.send_failed", "Failed to send"), 0);
    return stored;
  };

  /** Something a group member posts: refused while the group is locked, and locking it after under slow mode. */
  const underSlowMode = async <T>(groupId: string | null, work: () => Promise<T>): Promise<T> => {
    try {
      if (groupId) {
        const until = locks.lockedUntil(groupId);
        if (until > now()) throw slowModeError((until - now()) / 1000);
      }
      const done = await work();
      const rules = groupId ? deps.groupRules?.(groupId) : null;
      if (groupId && rules && rules.slowModeSeconds > 0 && rules.myRole === "MEMBER") locks.lock(groupId, now() + rules.slowModeSeconds * 1000);
      return done;
    } catch (error) {
      throw translateSendFailure(error, groupId);
    }
  };

  const sendMessage = async (input: OutgoingMessage): Promise<ChatMessage> => {
    const message: OutgoingMessage = { ...input, clientId: input.clientId ?? crypto.randomUUID() };
    const groupId = "groupId" in message.to ? message.to.groupId : null;
    try {
      return await underSlowMode(groupId, async () => {
        try {
          const answer = toChatMessage(await deps.sendOverChannel("message.send", message));
          if (!answer) throw new Error("WebSocket answer without a message");
          return answer;
        } catch (error) {
          // The channel's own refusal is final; anything else goes again over REST with the same client id.
          if (error instanceof ApiProblem) throw error;
          return postMessage(message);
        }
      });
    } finally {
      if (usesExpiringQuota(message)) deps.expiringQuotaChanged?.();
    }
  };

  const setPinned = (id: string, pinned: boolean) =>
    api<void>(R.updateConversation, { params: { id }, body: { pinned }, failure: t("chat.pin_failed", "Failed to update pin state") });
  const setMuted = (id: string, muted: boolean) =>
    api<void>(R.updateConversation, { params: { id }, body: { muted }, failure: t("chat.mute_failed", "Failed to update mute state") });

  const albumsChanged = () => deps.albums?.changed();
  const albumDetailsFailed = () => t("chat.album_failed", "Failed to load album details");

  return {
    listConversations: async (cursor?: string | null, filters: InboxFilters = {}): Promise<InboxPage> => {
      const answer = await api<{ items?: unknown[]; total?: number; nextCursor?: string | null }>(R.conversations, {
        query: {
          cursor: cursor ?? undefined, unread: bool(filters.unread), favorites: bool(filters.favorites), online: bool(filters.online),
          rightNow: bool(filters.rightNow), maxDistanceMeters: filters.maxDistanceMeters, positions: list(filters.positions),
          genders: list(filters.genders), ageMin: filters.ageMin, ageMax: filters.ageMax, verified: bool(filters.verified),
          couples: bool(filters.couples), needsReply: bool(filters.needsReply), pinned: bool(filters.pinned),
          ...activityRange(filters.activeFromDate, filters.activeBeforeDate),
        },
        failure: t("chat.inbox_failed", "Failed to load inbox"),
      });
      const conversations = (answer?.items ?? []).filter((c): c is Record<string, unknown> => typeof c === "object" && c !== null)
        .sort((a, b) => Number(b.pinned === true) - Number(a.pinned === true) || Number(b.lastActivityAt ?? 0) - Number(a.lastActivityAt ?? 0));
      deps.autoTranslateFlags?.(conversations);
      return { conversations, total: answer?.total ?? conversations.length, nextCursor: answer?.nextCursor ?? null };
    },
    pinConversation: (id: string) => setPinned(id, true),
    unpinConversation: (id: string) => setPinned(id, false),
    muteConversation: (id: string) => setMuted(id, true),
    unmuteConversation: (id: string) => setMuted(id, false),
    deleteConversation: (id: string) =>
      api<void>(R.deleteConversation, { params: { id }, failure: t("chat.delete_conversation_failed", "Failed to delete conversation") }),
    /** Invite conversations are local; `receipt` is false under hidden receipts or incognito. */
    markRead: async (id: string, messageId: string, receipt: boolean) => {
      if (id.startsWith("invite:")) return;
      await api<void>(R.markRead, { params: { id }, body: { messageId, receipt }, failure: t("chat.mark_read_failed", "Failed to mark conversation as read") });
    },
    sendTypingStatus: (id: string, typing: boolean) => api<void>(R.typing, { params: { id }, body: { typing } }).catch(() => undefined),
    listMessages: async (id: string, options: { before?: string; limit?: number } = {}): Promise<MessagePage> => {
      const answer = await api<{ items?: unknown[]; readAt?: number | null; seenAt?: number | null; readBy?: unknown; hasMore?: boolean }>(R.messages, {
        params: { id }, query: { before: options.before, limit: options.limit ?? 20 }, failure: t("chat.messages_failed", "Failed to load messages"),
      });
      return {
        items: sorted(messagesOf(answer?.items)), readAt: answer?.readAt ?? null, seenAt: answer?.seenAt ?? null,
        readBy: readMarksOf(answer?.readBy), hasMore: answer?.hasMore === true,
      };
    },
    refreshMessages: async (id: string, ids: string[]): Promise<ChatMessage[]> => {
      if (ids.length === 0) return [];
      const answer = await api<{ items?: unknown[] }>(R.messages, { params: { id }, query: { ids: ids.join(",") }, failure: t("chat.messages_failed", "Failed to load messages") });
      return sorted(messagesOf(answer?.items));
    },
    getMessage: async (id: string) => toChatMessage(await api<unknown>(R.message, { params: { id }, failure: t("chat.message_failed", "Failed to load message") })),
    sendMessage,
    postMessage,
    sendText: (profileId: string, body: string, replyTo: string | null = null, clientId?: string) => {
      const trimmed = body.trim();
      if (trimmed.length < 1 || trimmed.length > TEXT_LIMIT) return Promise.reject(new ApiFunctionError(t("chat.send_failed", "Failed to send"), 400));
      return sendMessage({ to: { profileId }, type: "Text", body: { text: trimmed }, replyTo, ...(clientId ? { clientId } : {}) });
    },
    editMessage: async (id: string, text: string) => {
      try {
        return toChatMessage(await api<unknown>(R.editMessage, { params: { id }, body: { text }, failure: t("chat.edit_failed", "Failed to edit message") }));
      } catch (error) {
        if (error instanceof ApiProblem && (error.code === "forbidden" || error.code === "action_not_allowed")) {
          throw new ApiFunctionError(t("chat.edit_too_late", "This message can no longer be edited."), error.status, error.problem);
        }
        throw error;
      }
    },
    unsendMessage: async (id: string) => {
      try {
        await api<void>(R.removeMessage, { params: { id }, query: { for: "everyone" }, failure: t("chat.unsend_failed", "Failed to unsend") });
      } catch (error) {
        if (error instanceof ApiProblem && error.code === "entitlement_limit") {
          throw new ApiFunctionError(t("chat.unsend_limit", "You've reached today's limit for unsending messages."), error.status, error.problem);
        }
        if (error instanceof ApiProblem && error.code === "feature_unavailable") {
          throw new ApiFunctionError(t("chat.unsend_unavailable", "Unsending messages isn't available for your account."), error.status, error.problem);
        }
        throw error;
      }
    },
    deleteMessage: (id: string) => api<void>(R.removeMessage, { params: { id }, query: { for: "me" }, failure: t("chat.delete_failed", "Failed to delete") }),
    reactToMessage: (id: string) => api<void>(R.react, { params: { id }, body: { type: 1 }, failure: t("chat.react_failed", "Failed to react") }),
    /** The service's translation of a message into a language code, trimmed. */
    translateChatMessage: async (id: string, language: string): Promise<string> => {
      const answer = await api<{ text?: unknown }>(R.translateMessage, { params: { id }, body: { language }, failure: t("chat.translation_failed", "Translation failed.") });
      return typeof answer?.text === "string" ? answer.text.trim() : "";
    },
    listChatEvents: async (after?: number): Promise<EventLogPage> => {
      const answer = await api<{ items?: unknown[]; cursor?: unknown; hasMore?: unknown; reset?: unknown }>(R.events, { query: { after } });
      const items = (answer?.items ?? []).filter((i): i is ServiceFrame => typeof i === "object" && i !== null);
      return { items, cursor: typeof answer?.cursor === "number" ? answer.cursor : null, hasMore: answer?.hasMore === true, reset: answer?.reset === true };
    },
    ackEvent: (id: string) => api<void>(R.ackEvent, { params: { id } }),
    createGroup: (name: string, profileIds: string[]) =>
      api<Record<string, unknown>>(R.createGroup, { body: { name: name.trim(), profileIds }, failure: t("chat.group_create_failed", "Couldn't create the group.") }),
    getGroup: (id: string) => api<Record<string, unknown>>(R.group, { params: { id }, failure: t("chat.group_load_failed", "Couldn't load the group.") }),
    listGroupInvites: async () =>
      (await api<{ items?: Record<string, unknown>[] }>(R.groupInvites, { failure: t("chat.group_load_failed", "Couldn't load the group.") }))?.items ?? [],
    acceptGroupInvite: (id: string) => api<Record<string, unknown>>(R.joinGroup, { params: { id }, failure: t("chat.group_join_failed", "Couldn't join the group.") }),
    declineGroupInvite: (id: string, ownId: string) =>
      api<void>(R.removeGroupMember, { params: { id, profileId: ownId }, failure: t("chat.group_update_failed", "Couldn't update the group.") }),
    leaveGroup: (id: string, ownId: string) =>
      api<void>(R.removeGroupMember, { params: { id, profileId: ownId }, failure: t("chat.group_leave_failed", "Couldn't leave the group.") }),
    renameGroup: (id: string, name: string) => {
      const trimmed = name.trim();
      if (!trimmed || trimmed.length > 64) return Promise.reject(new ApiFunctionError(t("chat.group_update_failed", "Couldn't update the group."), 400));
      return api<Record<string, unknown>>(R.updateGroup, { params: { id }, body: { name: trimmed }, failure: t("chat.group_update_failed", "Couldn't update the group.") });
    },
    setGroupSlowMode: (id: string, slowModeSeconds: 0 | 10 | 30 | 60 | 300 | 900 | 3600) =>
      api<Record<string, unknown>>(R.updateGroup, { params: { id }, body: { slowModeSeconds }, failure: t("chat.group_update_failed", "Couldn't update the group.") }),
    inviteGroupMembers: (id: string, profileIds: string[]) =>
      api<Record<string, unknown>>(R.inviteGroupMembers, { params: { id }, body: { profileIds }, failure: t("chat.group_invite_failed", "Couldn't send the invites.") }),
    setGroupMemberRole: (id: string, profileId: string, role: "ADMIN" | "MEMBER" | "OWNER") =>
      api<Record<string, unknown>>(R.setGroupMemberRole, { params: { id, profileId }, body: { role }, failure: t("chat.group_update_failed", "Couldn't update the group.") }),
    removeGroupMember: (id: string, profileId: string) =>
      api<void>(R.removeGroupMember, { params: { id, profileId }, failure: t("chat.group_update_failed", "Couldn't update the group.") }),
    /** Posts the album into the group chat, so it waits for slow mode like a message. */
    shareAlbumToGroup: async (id: string, albumId: number, expiration: ShareExpiration = "INDEFINITE") => {
      try {
        await underSlowMode(id, () =>
          api<void>(R.shareAlbumToGroup, { params: { id, albumId }, body: { expiration }, failure: t("chat.album_share_failed", "Failed to share album") }));
      } finally {
        if (expiration !== "INDEFINITE") deps.expiringQuotaChanged?.();
      }
    },
    // The chat's own album calls: the albums module's endpoints and cache, with the chat's texts.
    listAlbums: async (): Promise<AlbumSummary[]> => {
      const failure = t("chat.albums_failed", "Failed to load albums");
      if (deps.albums) return deps.albums.ownAlbumsWith(failure);
      return ((await api<{ items?: AlbumSummary[] }>(R.ownAlbums, { failure }))?.items ?? []);
    },
    createAlbum: async (name: string): Promise<{ albumId: number }> => {
      const failure = t("chat.album_create_failed", "Failed to create album");
      try {
        const answer = await api<{ id?: unknown }>(R.createAlbum, { body: { name: name.trim() }, failure });
        if (typeof answer?.id !== "number") throw new ApiFunctionError(failure, 0);
        return { albumId: answer.id };
      } finally {
        albumsChanged();
      }
    },
    getAlbum: async (id: number): Promise<AlbumDetail> => {
      const answer = await api<{ name?: string; items?: AlbumDetail["items"] }>(R.album, { params: { id }, failure: albumDetailsFailed() });
      return { id, name: answer?.name ?? "", items: answer?.items ?? [] };
    },
    getAlbumContentPoster: (id: number, itemId: number) =>
      api<{ url?: string }>(R.albumItemPoster, { params: { id, itemId }, failure: albumDetailsFailed() }),
    stopAlbumShare: (id: number, profileId: string) =>
      api<void>(R.removeAlbumShare, { params: { id, profileId }, failure: t("chat.album_share_failed", "Failed to share album") }),
    setConversationAutoTranslate: (id: string, autoTranslate: boolean) => api<void>(R.updateConversation, { params: { id }, body: { autoTranslate } }),
    setConversationReadReceipts: (id: string, hideReadReceipts: boolean | null) => api<void>(R.updateConversation, { params: { id }, body: { hideReadReceipts } }),
    getConversationMedia: async (id: string, direction: "sent" | "received") =>
      (await api<{ items?: unknown[] }>(R.conversationMedia, { params: { id }, query: { direction }, failure: t("chat.media_failed", "Failed to load shared conversation images") }))?.items ?? [],
    addSavedPhrase: (text: string) => api<Record<string, unknown>>(R.addPhrase, { body: { text } }),
    deleteSavedPhrase: (id: string) => api<void>(R.deletePhrase, { params: { id } }),
    trackSavedPhraseUse: (id: string) => api<void>(R.phraseUse, { params: { id } }).catch((error) => logger.warn("[phrases] trackSavedPhraseUse failed", error)),
    getAutomation: () => api<Record<string, unknown>>(R.automation),
    saveAutomation: (rules: unknown[], forbiddenWords: string[]) => api<Record<string, unknown>>(R.saveAutomation, { body: { rules, forbiddenWords } }),
    getSavedPhrases: async () => (await api<{ items?: unknown[] }>(R.phrases))?.items ?? [],
    getStickerPacks: async () => (await api<{ packs?: unknown[] }>(R.stickers, { failure: t("chat.stickers_failed", "Could not load stickers.") }))?.packs ?? [],
  };
}

export type ChatApi = ReturnType<typeof createChatApi>;
