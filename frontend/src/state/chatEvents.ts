import { toChatMessage, type ChatMessage, type Preview } from "../data/chatRecords";
import type { ConversationArchive } from "../data/conversationArchive";
import type { ConversationHide } from "../data/conversationHide";
import type { ConversationsStore } from "../data/conversationsStore";
import type { ContactStatusStore } from "../data/contactStatus";
import type { ChatLog, MessagesStore } from "../data/messagesStore";
import {
  blockNoticeText, describeMessage, messageNoticeRoute, messageNoticeText, tapNoticeShown, tapNoticeText, type NoticeSettings, type Translate,
} from "../lib/notices";
import { sameProfile, type ServiceFrame } from "./chatSocket";
import { logger } from "./logger";
import type { GroupStore } from "./groups";
import type { Banner } from "./notices";

// What each real-time event changes: the stores, the page's events, the
// acknowledgement to the service and the notices. Replayed events (from the
// event log) change the stores only.

export const TAP_REPEAT_MS = 10_000;
const ACKED = new Set(["message", "tap", "block.changed", "group.invited"]);
export const REFRESH_CHUNK = 100;
/** Messages whose content the service may change after sending: a refresh fetches them again. */
const REFRESHED_TYPES = new Set([
  "Album", "ExpiringAlbum", "ExpiringAlbumV2", "ProfileLinkRequest", "ProfilePartnerRequest", "RightNowRequestIncoming", "RightNowRequest",
]);
/** What a Now request from someone else changes: their requests, the feed and the spots' people. */
const NOW_REQUEST_KEYS: readonly (readonly string[])[] = [
  ["rightnow", "requests", "sent"], ["rightnow", "feed"], ["cruising-spots"], ["cruising-spot"],
];

export interface EventProcessorDeps {
  ownId(): string | null;
  ack(id: string): Promise<unknown>;
  chatLog: ChatLog;
  messages: MessagesStore;
  conversations: ConversationsStore;
  contacts: ContactStatusStore;
  archive: ConversationArchive;
  hide: ConversationHide;
  groups: Pick<GroupStore, "get" | "put" | "addInvite" | "isInvite" | "dropInvite" | "remove">;
  /** Fetches the given messages of a conversation again. */
  refreshMessages(conversationId: string, ids: string[]): Promise<ChatMessage[]>;
  /** The conversation the chat screen shows, if any. */
  openConversation(): string | null;
  inFront(): boolean;
  visible(): boolean;
  path(): string;
  settings(): NoticeSettings;
  banner(banner: Banner): void;
  /** A short vibration with a message banner, where the device has one. */
  vibrate(): void;
  dismissBanner(id: string): void;
  desktop(title: string, body: string, group: string, messageId?: string): void;
  /** Removes the desktop notification shown for one message. */
  withdrawDesktop(messageId: string): void;
  clearNotices(conversationId: string): void;
  dispatch(name: string, detail?: unknown): void;
  invalidate(key: readonly unknown[]): void;
  /** A conversation the store does not have yet: the inbox loads it from the service. */
  unknownConversation(id: string): void;
  t: Translate;
  now?: () => number;
}

type Loose = Record<string, unknown>;
const record = (value: unknown): Loose => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Loose) : {});
const text = (value: unknown): string | null => (typeof value === "string" ? value : typeof value === "number" ? String(value) : null);
const numberOf = (value: unknown): number | null => {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : null;
};

export class ChatEventProcessor {
  private readonly lastTap = new Map<string, number>();
  /** The message each conversation's banner shows, so an unsend can take it back. */
  private readonly bannerMessage = new Map<string, string>();
  private readonly now: () => number;

  constructor(private readonly deps: EventProcessorDeps) {
    this.now = deps.now ?? Date.now;
  }

  async process(frame: ServiceFrame, replay: boolean): Promise<void> {
    const type = typeof frame.type === "string" ? frame.type : "";
    const data = record(frame.data);
    if (!replay && ACKED.has(type) && typeof frame.id === "string") {
      void this.deps.ack(frame.id).catch(() => {});
    }
    switch (type) {
      case "tap":
        if (!replay) this.tap(data);
        break;
      case "view":
        if (!replay) this.view(data);
        break;
      case "call.incoming":
        this.deps.dispatch("qv:video-call-incoming", { channelId: text(data.channelId), senderId: text(data.senderId) });
        break;
      case "call.ended":
        this.deps.dispatch("qv:video-call-ended", {
          channelId: text(data.channelId), senderId: text(data.senderId), recipientId: text(data.recipientId),
          result: text(data.result) ?? "UNKNOWN", duration: numberOf(data.durationSeconds) ?? 0,
        });
        break;
      case "conversation.refresh":
        await this.refresh(data);
        break;
      case "profile.link":
        this.deps.invalidate(["profile-links"]);
        this.deps.invalidate(["my-profile-links"]);
        break;
      case "profile.partner":
        for (const key of ["profile-partner", "my-partner", "my-own-profile"]) this.deps.invalidate([key]);
        break;
      case "account.changed":
        if (data.change === "warning") this.deps.invalidate(["account-warnings"]);
        if (data.change === "ban") this.deps.dispatch("qv:account-ban-changed");
        if (data.change === "verification") this.deps.invalidate(["photo-verification"]);
        break;
      case "group.invited":
      case "group.updated":
        this.groupChanged(type, data, replay);
        break;
      case "group.removed":
        await this.groupRemoved(data);
        break;
      case "conversation.typing":
        this.deps.dispatch("qv:typing-status", {
          conversationId: text(data.conversationId), profileId: text(data.profileId), status: data.typing === true ? "Typing" : "Cleared",
        });
        break;
      case "conversation.read":
        await this.read(data);
        break;
      case "block.changed": {
        const profileId = text(data.profileId);
        if (profileId) {
          await this.deps.archive.blockChanged(profileId, { byMe: data.blockedByMe === true, byThem: data.blockedByThem === true },
            text(data.conversationId) ?? undefined);
        }
        break;
      }
      case "conversation.deleted": {
        const ids = Array.isArray(data.conversationIds) ? data.conversationIds.map(text).filter((id): id is string => id !== null) : [];
        for (const id of ids) this.deps.clearNotices(id);
        await this.deps.archive.serviceDeleted(ids, text(data.reason) ?? "");
        break;
      }
      case "message.deleted": {
        const id = text(data.messageId);
        if (id) await this.deps.chatLog.removeMessage(id);
        break;
      }
      case "message": {
        const message = toChatMessage(frame.data);
        if (message) await this.message(message, replay);
        break;
      }
    }
    if (!replay) this.deps.dispatch("qv:chat-realtime-event", frame);
  }

  private tap(data: Loose): void {
    const profileId = text(data.senderId);
    if (!profileId || sameProfile(profileId, this.deps.ownId())) return;
    const now = this.now();
    const last = this.lastTap.get(profileId);
    if (last !== undefined && now - last < TAP_REPEAT_MS) return;
    this.lastTap.set(profileId, now);
    const tap = {
      profileId, displayName: text(data.senderDisplayName)?.trim() ?? null, imageHash: text(data.senderMediaHash),
      timestamp: numberOf(data.at) ?? now, tapType: numberOf(data.type) ?? 0, isMutual: data.mutual === true,
    };
    this.deps.dispatch("qv:tap-received", tap);
    if (!tapNoticeShown({ inFront: this.deps.inFront(), settings: this.deps.settings(), path: this.deps.path() })) return;
    const notice = tapNoticeText({ senderName: tap.displayName, mutual: tap.isMutual, tapType: tap.tapType }, this.deps.t);
    this.deps.banner({
      id: `tap:${profileId}`, title: notice.title, body: notice.body, picture: tap.imageHash, icon: notice.icon, path: `/profile/${profileId}`, durationMs: 3_500,
    });
  }

  private view(data: Loose): void {
    const recent = record(data.mostRecent);
    const profileId = text(recent.profileId);
    if (!profileId) return;
    this.deps.dispatch("qv:view-received", {
      profileId, imageHash: text(recent.primaryMediaHash), timestamp: numberOf(recent.viewedAt) ?? this.now(), viewedCount: numberOf(data.count) ?? 1,
    });
    const settings = this.deps.settings();
    if (!this.deps.inFront() || !settings.foreground || settings.kindsOff.has("viewedProfile") || this.deps.path().startsWith("/interest")) return;
    this.deps.banner({
      id: "view", title: this.deps.t("notify.someone", "Someone"), body: this.deps.t("notify.viewed_your_profile", "Viewed your profile"),
      picture: text(recent.primaryMediaHash), icon: null, path: "/interest?tab=views", durationMs: 4_000,
    });
  }

  private async refresh(data: Loose): Promise<void> {
    const conversationId = text(data.conversationId);
    if (!conversationId) return;
    try {
      const stored = await this.deps.messages.allOf(conversationId);
      const ids = stored.filter((m) => !m.unsent && (m.dynamic || REFRESHED_TYPES.has(m.type))).map((m) => m.id);
      if (ids.length === 0) return;
      const startedAt = this.now();
      const refreshed: ChatMessage[] = [];
      for (let i = 0; i < ids.length; i += REFRESH_CHUNK) {
        refreshed.push(...await this.deps.refreshMessages(conversationId, ids.slice(i, i + REFRESH_CHUNK)));
      }
      await this.deps.chatLog.appendFetched(conversationId, refreshed, startedAt);
      this.deps.dispatch("qv:chat-dynamic-refresh", refreshed);
    } catch (error) {
      logger.warn("[chat-ws] conversation refresh failed", conversationId, error);
    }
  }

  private groupChanged(type: string, data: Loose, replay: boolean): void {
    const raw = record(data.group);
    const group = this.deps.groups.put(raw);
    if (!group) {
      logger.warn("[chat-ws] group event without a group id", type);
      return;
    }
    const { id, conversationId } = group;
    if (type === "group.updated") {
      if (group.myStatus === "ACTIVE" && this.deps.groups.isInvite(id)) {
        // Joined, here or on another device: the inbox stops offering the invite.
        this.deps.groups.dropInvite(id);
        this.deps.clearNotices(conversationId);
        this.deps.dispatch("qv:group-invites-changed");
      }
      if (group.myStatus === "ACTIVE") {
        void this.deps.archive.groupRejoined(conversationId).then((back) => back && this.deps.clearNotices(conversationId), () => {});
      }
      return;
    }
    const known = !this.deps.groups.addInvite(group);
    this.deps.dispatch("qv:group-invites-changed");
    if (replay || known || !this.deps.settings().chat) return;
    const t = this.deps.t;
    const members = Array.isArray(raw.members) ? raw.members.map(record) : [];
    const self = this.deps.ownId();
    const inviterId = text(members.find((m) => sameProfile(m.profileId, self))?.invitedBy);
    const inviterRecord = members.find((m) => sameProfile(m.profileId, inviterId));
    const inviter = text(inviterRecord?.displayName);
    const title = group.name.trim() || t("notify.group_invite", "Group invite");
    const body = inviter ? t("notify.invited_you", "{{name}} invited you", { name: inviter }) : t("notify.group_invite", "Group invite");
    if (this.deps.inFront()) {
      if (this.deps.openConversation() !== conversationId && this.deps.settings().foreground) {
        this.deps.banner({
          id: `chat:${conversationId}`, title, body, picture: text(inviterRecord?.primaryMediaHash), icon: null,
          path: `/chat/${encodeURIComponent(conversationId)}`, durationMs: 4_000,
        });
        this.deps.vibrate();
      }
    } else {
      this.deps.desktop(title, body, conversationId);
    }
  }

  private async groupRemoved(data: Loose): Promise<void> {
    const groupId = text(data.groupId);
    if (!groupId) return;
    const conversationId = text(data.conversationId) ?? `group:${groupId}`;
    const reason = text(data.reason) ?? "removed";
    this.deps.groups.dropInvite(groupId);
    this.deps.groups.remove(groupId);
    this.deps.clearNotices(conversationId);
    if (reason === "declined") await this.deps.conversations.delete(conversationId);
    else await this.deps.archive.groupGone(conversationId, reason === "left" ? "left" : "removed");
    this.deps.dispatch("qv:group-removed", { groupId, conversationId, reason });
  }

  private async read(data: Loose): Promise<void> {
    const conversationId = text(data.conversationId);
    const readAt = numberOf(data.readAt);
    const self = this.deps.ownId();
    if (!conversationId || readAt === null || !self) return;
    if (sameProfile(data.profileId, self)) {
      this.deps.clearNotices(conversationId);
      const entry = await this.deps.conversations.get(conversationId);
      if (entry?.otherProfileId) await this.deps.contacts.clearUnread(entry.otherProfileId);
      return;
    }
    await this.deps.conversations.setLastRead(conversationId, readAt);
  }

  private async message(message: ChatMessage, replay: boolean): Promise<void> {
    const self = this.deps.ownId();
    const fromOther = !sameProfile(message.senderId, self);
    const stored = await this.deps.messages.get(message.id);
    const countsAsStored = stored !== null || message.unsent || message.editedAt !== null ||
      message.reactions.some((r) => sameProfile(r.profileId, self));
    const isNew = fromOther && message.type !== "GroupEvent" && !countsAsStored;
    const conversationId = message.conversationId;
    const open = this.deps.openConversation() === conversationId;
    const entry = await this.deps.conversations.get(conversationId);

    if (fromOther && message.type === "RightNowRequest") {
      for (const key of NOW_REQUEST_KEYS) this.deps.invalidate(key);
    }
    if (fromOther && message.unsent) this.withdrawNotice(message);
    if (isNew) await this.deps.hide.messageArrived(message, self);
    if (!replay && !fromOther && !message.unsent && !open && stored) this.reactionNotice(message, stored, entry);
    if (isNew && !replay) {
      const inFront = this.deps.inFront();
      if (!(open && inFront)) {
        if (entry?.otherProfileId || /^\d{1,19}:\d{1,19}$/.test(conversationId)) {
          await this.deps.contacts.incrementUnread(message.senderId, conversationId, message.sentAt);
        }
        // The Inbox count follows at once; the next inbox sync brings the service's own count.
        if (entry) await this.deps.conversations.setUnreadCount(conversationId, entry.entry.unreadCount + 1);
        this.messageNotice(message, entry, inFront, open);
      }
    }

    await this.deps.chatLog.appendMessages(conversationId, [message]);
    if (!entry) {
      this.deps.unknownConversation(conversationId);
      return;
    }
    const last = entry.entry.lastMessage;
    if (!last || last.messageId === message.id || message.sentAt >= entry.entry.lastActivityAt) {
      await this.deps.conversations.setPreview(conversationId, previewOf(message, this.deps.t), message.sentAt);
    }
  }

  private messageNotice(message: ChatMessage, entry: Awaited<ReturnType<ConversationsStore["get"]>>, inFront: boolean, open: boolean): void {
    const settings = this.deps.settings();
    const route = messageNoticeRoute({ inFront, conversationOpen: open, settings, messageType: message.type });
    if (route === "none") return;
    const isGroup = message.conversationId.startsWith("group:");
    const participants = entry?.entry.participants ?? [];
    const sender = participants.find((p) => sameProfile(p.profileId, message.senderId));
    const senderName = sender?.displayName ?? null;
    const conversationName = entry?.entry.name || (!isGroup ? senderName : null);
    const { title, body } = messageNoticeText({ conversationName, isGroup, senderName, messageType: message.type, body: message.body, settings }, this.deps.t);
    if (route === "banner") {
      this.bannerMessage.set(message.conversationId, message.id);
      this.deps.banner({
        id: `chat:${message.conversationId}`, title, body, picture: sender?.primaryMediaHash ?? null, icon: null,
        path: `/chat/${encodeURIComponent(message.conversationId)}`, durationMs: 4_000,
      });
      this.deps.vibrate();
    } else {
      this.deps.desktop(title, body, message.conversationId, message.id);
    }
  }

  /** An unsent message takes back the notice it raised, if that is still shown. */
  private withdrawNotice(message: ChatMessage): void {
    const conversationId = message.conversationId;
    if (this.bannerMessage.get(conversationId) === message.id) {
      this.bannerMessage.delete(conversationId);
      this.deps.dismissBanner(`chat:${conversationId}`);
    }
    this.deps.withdrawDesktop(message.id);
  }

  /** A member's name and picture as the conversation knows them, else as their group knows them. */
  private member(conversationId: string, entry: Awaited<ReturnType<ConversationsStore["get"]>>, profileId: string) {
    type Member = { profileId: string; displayName: string | null; primaryMediaHash?: string | null };
    const find = (list: readonly Member[] | undefined) => list?.find((p) => sameProfile(p.profileId, profileId));
    const groupId = conversationId.startsWith("group:") ? conversationId.slice("group:".length) : null;
    const inConversation = find(entry?.entry.participants);
    const inGroup = groupId ? find(this.deps.groups.get(groupId)?.members) : undefined;
    return {
      name: inConversation?.displayName?.trim() || inGroup?.displayName?.trim() || null,
      picture: inConversation?.primaryMediaHash ?? inGroup?.primaryMediaHash ?? null,
    };
  }

  /** Markers the page added to conversations: a block by someone else starting or ending shows a banner. */
  async systemMessages(markers: readonly ChatMessage[]): Promise<void> {
    const settings = this.deps.settings();
    if (!this.deps.inFront() || !settings.foreground || settings.kindsOff.has("blocked")) return;
    for (const marker of markers) {
      const entry = await this.deps.conversations.get(marker.conversationId);
      const notice = blockNoticeText({ markerType: marker.type, conversationName: entry?.entry.name ?? null }, this.deps.t);
      if (!notice) continue;
      const other = entry?.otherProfileId ? this.member(marker.conversationId, entry, entry.otherProfileId) : null;
      this.deps.banner({
        id: `block:${marker.conversationId}`, ...notice, picture: other?.picture ?? null, icon: null,
        path: `/chat/${encodeURIComponent(marker.conversationId)}`, durationMs: 4_000,
      });
    }
  }

  private reactionNotice(message: ChatMessage, stored: ChatMessage, entry: Awaited<ReturnType<ConversationsStore["get"]>>): void {
    const self = this.deps.ownId();
    const added = message.reactions.find((r) => !sameProfile(r.profileId, self) && !stored.reactions.some((s) => sameProfile(s.profileId, r.profileId)));
    const settings = this.deps.settings();
    if (!added || !this.deps.inFront() || !settings.chat || !settings.foreground) return;
    const reacting = this.member(message.conversationId, entry, added.profileId);
    this.deps.banner({
      id: `reaction:${message.id}`, title: reacting.name || entry?.entry.name?.trim() || this.deps.t("notify.someone", "Someone"),
      body: this.deps.t("notify.reacted", "Reacted to your message"), picture: reacting.picture, icon: null,
      path: `/chat/${encodeURIComponent(message.conversationId)}`, durationMs: 4_000,
    });
  }
}

export function previewOf(message: ChatMessage, t: Translate): Preview {
  return {
    messageId: message.id, senderId: message.senderId, type: message.type,
    text: message.unsent ? null : describeMessage(message.type, message.body, t) || null,
    image: null, location: null, albumId: null, albumItemId: null, durationMs: null, groupEvent: null,
  };
}
