import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ConversationGallery as Gallery, type GalleryEntry } from "../../data/conversationGallery";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { chatApi } from "../../native/useNativeBridge";
import { sameProfile } from "../../state/chatSocket";

// The photos and videos of one conversation, those sent and those received,
// from their copies on this device where there are any.

export function ConversationGallery({ conversationId, ownId }: { conversationId: string; ownId: string }) {
  const { t } = useTranslation();
  const [direction, setDirection] = useState<"received" | "sent">("received");
  const [entries, setEntries] = useState<GalleryEntry[] | null>(null);
  const [offline, setOffline] = useState(false);

  useEffect(() => {
    let live = true;
    setEntries(null);
    const gallery = new Gallery((id, d) => chatApi().getConversationMedia(id, d));
    void gallery.load(conversationId, ownId, (list) => { if (live) setEntries(list); })
      .then((reached) => { if (live) setOffline(!reached); });
    return () => { live = false; };
  }, [conversationId, ownId]);

  const items = entries?.filter((e) => (direction === "sent") === (e.senderId !== null && sameProfile(e.senderId, ownId)));
  return (
    <section className="conversation-gallery" aria-label={t("chat.gallery", "Shared media")}>
      <div role="tablist">
        {(["received", "sent"] as const).map((d) => (
          <button key={d} type="button" role="tab" aria-selected={direction === d} className="link" onClick={() => setDirection(d)}>
            {d === "received" ? t("chat.gallery_received", "Received") : t("chat.gallery_sent", "Sent")}
          </button>
        ))}
      </div>
      {offline && <p className="field-error" role="alert">{t("chat.media_failed", "Failed to load shared conversation images")}</p>}
      {items?.length === 0 && <p className="screen-empty">{t("chat.gallery_empty", "No photos or videos yet.")}</p>}
      <ul className="gallery-items">
        {items?.map((item) => {
          const source = item.uri ?? remoteMediaUri(item.remote ?? "", item.kind);
          return (
            <li key={item.key} data-media-key={item.key} data-local={item.uri ? "true" : "false"}>
              {item.kind === "video"
                ? <video src={source} preload="metadata" controls />
                : <img src={source} alt={t("chat.photo", "Photo")} />}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
