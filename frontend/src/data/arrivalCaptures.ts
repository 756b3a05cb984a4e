import { albumIdOf, albumStore } from "./albumStore";
import { toChatMessage, type ChatMessage } from "./chatRecords";
import { copyRequestOf, type MediaRequest } from "./mediaFiles";
import { mediaStore } from "./mediaStore";

// What arrives on the real-time channel is kept on the device at once, not
// only when a screen shows it: the message's media and its album's cover.

export interface ArrivalTargets {
  keepMedia(request: MediaRequest): unknown;
  keepAlbums(messages: ChatMessage[]): unknown;
}

const stores: ArrivalTargets = {
  keepMedia: (request) => mediaStore().ensure(request),
  keepAlbums: (messages) => albumStore().capture(messages),
};

/** `ownId` answers the signed-in member, whose own view-limited media is kept too. */
export function startArrivalCaptures(ownId: () => string | null, targets: ArrivalTargets = stores): () => void {
  const onEvent = (e: Event) => {
    const frame = (e as CustomEvent).detail as { type?: string; data?: unknown } | undefined;
    if (frame?.type !== "message") return;
    const message = toChatMessage(frame.data);
    if (!message) return;
    if (albumIdOf(message) !== null) void targets.keepAlbums([message]);
    const request = copyRequestOf(message, ownId());
    if (request) void targets.keepMedia(request);
  };
  window.addEventListener("qv:chat-realtime-event", onEvent);
  return () => window.removeEventListener("qv:chat-realtime-event", onEvent);
}
