import { useTranslation } from "react-i18next";
import { isPageMadeId, type ChatMessage } from "../../data/chatRecords";
import { copyRequestOf, mediaKeyOf } from "../../data/mediaFiles";
import { messageCopyKey } from "../../data/mediaStore";
import { useLocalMedia } from "../../state/useLocalMedia";
import { useSessionStatus } from "../../state/SessionProvider";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { showToast } from "../../app/toasts";
import { VoicePlayer } from "./VoicePlayer";

// A message's photo, video or voice message, from its local copy when there
// is one (made on first sight), else from the service.

export function hasMedia(message: ChatMessage): boolean {
  return !message.unsent && mediaKeyOf(message) !== null && typeof message.body?.url === "string";
}

let playbackToast = false;
function cannotPlay(t: (key: string, text: string) => string) {
  if (playbackToast) return;
  playbackToast = true;
  showToast(t("media.cannot_play", "This can't be played right now."));
  setTimeout(() => (playbackToast = false), 3_500);
}

export function MessageMedia({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const media = mediaKeyOf(message);
  const remote = String(message.body?.url ?? "");
  // A message still being sent has no copy yet; the newest copy stored for the message stands in for its own.
  const { userId } = useSessionStatus();
  const request = isPageMadeId(message.id) ? null : copyRequestOf(message, userId);
  const own = useLocalMedia(request?.key ?? null, request);
  const stored = useLocalMedia(isPageMadeId(message.id) ? null : messageCopyKey(message.id));
  const local = own.uri ?? stored.uri;

  if (!media) return null;
  const source = local ?? remoteMediaUri(remote, media.kind === "image" ? "image" : "video");
  const onError = (e: { currentTarget: HTMLMediaElement }) => {
    if (e.currentTarget.error?.code !== MediaError.MEDIA_ERR_ABORTED) cannotPlay(t);
  };
  if (media.kind === "image") {
    return <img className="message-media" src={source} alt={t("chat.photo", "Photo")} data-local={local ? "true" : "false"} />;
  }
  if (media.kind === "video") {
    return <video className="message-media" src={source} controls preload="metadata" data-local={local ? "true" : "false"} onError={onError} />;
  }
  return <VoicePlayer src={local ?? remoteMediaUri(remote, "video")} recordedMs={message.body?.length} onError={onError} />;
}
