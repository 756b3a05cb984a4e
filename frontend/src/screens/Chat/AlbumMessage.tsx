import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import type { ChatMessage } from "../../data/chatRecords";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { chatApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { showToast } from "../../app/toasts";
import { useAlbumCache } from "../../state/albumCache";

// Album messages in a chat: a shared album opens from its message (and its
// owner can stop sharing it with the other member there); a reply to or
// reaction on an album item shows that item. Cover, item pictures and counts
// come from the device's copy when it has one.

const SHARE_TYPES = new Set(["Album", "ExpiringAlbum", "ExpiringAlbumV2"]);
const ITEM_TYPES = new Set(["AlbumContentReply", "AlbumContentReaction"]);

const numberOf = (value: unknown): number | null => {
  const n = typeof value === "string" && /^\d{1,19}$/.test(value) ? Number(value) : value;
  return typeof n === "number" && Number.isSafeInteger(n) && n > 0 ? n : null;
};

export function isAlbumMessage(message: ChatMessage): boolean {
  if (message.unsent || numberOf(message.body?.albumId) === null) return false;
  return SHARE_TYPES.has(message.type) || (ITEM_TYPES.has(message.type) && numberOf(message.body?.albumContentId) !== null);
}

/** The picture of the album item a message is about: a video's poster, else the item's thumbnail. */
function useItemPicture(albumId: number, itemId: number | null, contentType: string): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (itemId === null) return;
    let live = true;
    const load = contentType.startsWith("video/")
      ? chatApi().getAlbumContentPoster(albumId, itemId).then((poster) => poster?.url ?? null)
      : chatApi().getAlbum(albumId).then((album) => {
        const item = album.items.find((i) => i.id === itemId);
        return item ? item.thumbnailUrl ?? item.url : null;
      });
    load.then((found) => { if (live) setUrl(found); }, (e) => logger.warn("[chat] loading an album item failed", e));
    return () => { live = false; };
  }, [albumId, itemId, contentType]);
  return url;
}

export function AlbumMessage({ message, own, recipient }: { message: ChatMessage; own: boolean; recipient: string | null }) {
  const { t } = useTranslation();
  const albumId = numberOf(message.body?.albumId)!;
  const share = SHARE_TYPES.has(message.type);
  const itemId = share ? null : numberOf(message.body?.albumContentId);
  const contentType = typeof message.body?.contentType === "string" ? message.body.contentType : "image/jpeg";
  const picture = useItemPicture(albumId, itemId, contentType);
  const kept = useAlbumCache(albumId);
  const keptPicture = share ? kept?.coverUri : itemId !== null ? kept?.thumbs.get(`${albumId}:${itemId}`) : null;
  const [stopped, setStopped] = useState(false);
  const name = typeof message.body?.name === "string" && message.body.name ? message.body.name : t("chat.type_album", "Album");
  const preview = share && typeof message.body?.previewUrl === "string" ? message.body.previewUrl : picture;
  const reply = message.type === "AlbumContentReply" && typeof message.body?.albumContentReply === "string" ? message.body.albumContentReply : null;

  const stop = async () => {
    if (!recipient) return;
    try {
      await chatApi().stopAlbumShare(albumId, recipient);
      setStopped(true);
    } catch (e) {
      showToast(e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <div className="message-album" data-album-id={albumId}>
      {keptPicture ? <img className="message-album-cover" src={keptPicture} alt="" data-local="true" />
        : preview && <img className="message-album-cover" src={remoteMediaUri(preview)} alt="" data-local="false" />}
      {share && <span className="album-name">{name}</span>}
      {share && kept && kept.imageCount + kept.videoCount > 0 && (
        <span className="album-meta">{t("albums.counts", "{{images}} photos · {{videos}} videos", { images: kept.imageCount, videos: kept.videoCount })}</span>
      )}
      {reply && <span className="message-text" dir="auto">{reply}</span>}
      <Link className="link" to={`/chat/albums/${albumId}`}>{t("chat.open_album", "Open album")}</Link>
      {share && own && recipient && (stopped
        ? <span className="album-meta" role="status">{t("chat.album_share_stopped", "No longer shared")}</span>
        : <button type="button" className="link" onClick={() => void stop()}>{t("albums.unshare", "Stop sharing")}</button>)}
    </div>
  );
}
