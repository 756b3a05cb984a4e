import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { chatApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";

// The photos and videos of one conversation, those sent and those received.

interface GalleryItem {
  mediaId?: string;
  type?: string;
  url?: string;
  messageId?: string;
}

export function ConversationGallery({ conversationId }: { conversationId: string }) {
  const { t } = useTranslation();
  const [direction, setDirection] = useState<"received" | "sent">("received");
  const [items, setItems] = useState<GalleryItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setItems(null);
    chatApi().getConversationMedia(conversationId, direction).then(
      (list) => { if (live) { setItems(list as GalleryItem[]); setError(null); } },
      (e) => { logger.warn("[chat] gallery failed", e); if (live) setError(e instanceof Error ? e.message : String(e)); },
    );
    return () => { live = false; };
  }, [conversationId, direction]);

  return (
    <section className="conversation-gallery" aria-label={t("chat.gallery", "Shared media")}>
      <div role="tablist">
        {(["received", "sent"] as const).map((d) => (
          <button key={d} type="button" role="tab" aria-selected={direction === d} className="link" onClick={() => setDirection(d)}>
            {d === "received" ? t("chat.gallery_received", "Received") : t("chat.gallery_sent", "Sent")}
          </button>
        ))}
      </div>
      {error && <p className="field-error" role="alert">{error}</p>}
      {items?.length === 0 && <p className="screen-empty">{t("chat.gallery_empty", "No photos or videos yet.")}</p>}
      <ul className="gallery-items">
        {items?.map((item, i) => (
          <li key={item.mediaId ?? item.messageId ?? i} data-media-id={item.mediaId}>
            {item.type === "video"
              ? <video src={remoteMediaUri(item.url, "video")} preload="metadata" controls />
              : <img src={remoteMediaUri(item.url)} alt={t("chat.photo", "Photo")} />}
          </li>
        ))}
      </ul>
    </section>
  );
}
