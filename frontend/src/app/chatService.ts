import type { ServiceNickname } from "../data/nicknameSync";
import type { ChatService } from "../data/stores";
import type { ChatApi } from "../api/chatApi";
import type { ServiceApi } from "../api/serviceApi";

// The service calls the chat stores send through: block lists, nicknames,
// and what the outbox sends once the connection is back.

function toNickname(value: unknown): ServiceNickname | null {
  if (typeof value !== "object" || value === null) return null;
  const { profileId, nickname, updatedAt } = value as Record<string, unknown>;
  if ((typeof profileId !== "string" && typeof profileId !== "number") || typeof nickname !== "string") return null;
  return { profileId: String(profileId), nickname, updatedAt: typeof updatedAt === "number" ? updatedAt : 0 };
}

export function createChatService(api: ServiceApi, chat: ChatApi, isOffline: () => boolean): ChatService {
  return {
    isOffline,
    blockLists: async () => {
      const [blockedByMe, blockingMe] = await Promise.all([api.getBlockedProfileIds(), api.getBlockedByProfileIds()]);
      return { blockedByMe, blockingMe };
    },
    nicknames: {
      list: async () => (await api.getNicknames()).map(toNickname).filter((n): n is ServiceNickname => n !== null),
      set: (profileId, nickname) => api.putNickname(profileId, nickname),
      remove: (profileId) => api.putNickname(profileId, ""),
    },
    // A text to a profile is checked for its length before it goes.
    sendMessage: (payload) => payload.type === "Text" && "profileId" in payload.to && typeof payload.body?.text === "string"
      ? chat.sendText(payload.to.profileId, payload.body.text, payload.replyTo ?? null, payload.clientId)
      : chat.sendMessage(payload),
    setFavorite: (profileId, favorite) => (favorite ? api.addFavorite(profileId) : api.removeFavorite(profileId)),
    sendTap: (profileId, tapType) => api.tap(profileId, tapType),
  };
}
