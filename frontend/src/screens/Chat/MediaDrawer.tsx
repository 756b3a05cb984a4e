import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { DrawerItem } from "../../api/mediaApi";
import type { OutgoingMessage } from "../../data/chatRecords";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { mediaApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { showToast } from "../../app/toasts";
import { uploadDrawerFile } from "../Media/sendMedia";
import { AddToAlbum } from "../Albums/AlbumPickers";
import { drawerLoading, rememberDrawer } from "./drawerMemory";

// The member's drawer: media kept on the service to send again. An item goes
// out as a message with one tap; new photos and videos can be put in it.

const POLL_MS = 3_000;
const UNLIMITED_VIEWS = 999999;
/** The member's one drawer, under its name in the remembered tile counts. */
const DRAWER = "global";

export function drawerMessage(item: DrawerItem, to: OutgoingMessage["to"]): OutgoingMessage {
  if (item.type === "video") {
    return { to, type: "Video", replyTo: null, body: { mediaId: item.mediaId, url: item.url, looping: false, maxViews: UNLIMITED_VIEWS, viewsRemaining: UNLIMITED_VIEWS } };
  }
  return { to, type: "Image", replyTo: null, body: { mediaId: item.mediaId, width: null, height: null, url: item.url } };
}

export function MediaDrawer({ to, onSend }: { to: OutgoingMessage["to"]; onSend(payload: OutgoingMessage): Promise<void> }) {
  const { t } = useTranslation();
  const [items, setItems] = useState<DrawerItem[] | null>(null);
  const [adding, setAdding] = useState(false);
  const [loading] = useState(() => drawerLoading(DRAWER));

  const load = useCallback(async () => {
    try {
      const loaded = await mediaApi().getGlobalDrawerMedia();
      rememberDrawer(DRAWER, loaded.length);
      setItems(loaded);
    } catch (error) {
      logger.warn("[drawer] loading failed", error);
      setItems([]);
      showToast(error instanceof Error ? error.message : String(error));
    }
  }, []);
  useEffect(() => void load(), [load]);
  // Items the service is still processing are fetched again until they are ready.
  useEffect(() => {
    if (!items?.some((i) => i.state === "processing")) return;
    const timer = setTimeout(() => void load(), POLL_MS);
    return () => clearTimeout(timer);
  }, [items, load]);

  const add = async (files: FileList | null) => {
    setAdding(true);
    try {
      for (const file of Array.from(files ?? [])) await uploadDrawerFile(file);
    } catch (error) {
      showToast(error instanceof Error ? error.message : String(error));
    } finally {
      setAdding(false);
      await load();
    }
  };

  const remove = async (item: DrawerItem) => {
    try {
      await mediaApi().deleteDrawerMedia(item.mediaId);
    } catch (error) {
      showToast(error instanceof Error ? error.message : String(error));
    }
    await load();
  };

  return (
    <section className="media-drawer" aria-label={t("drawer.title", "Drawer")}>
      {(items ? items.length === 0 : loading.empty) && <p className="screen-empty">{t("drawer.empty", "Your drawer is empty.")}</p>}
      <ul className="drawer-items" aria-busy={items === null}>
        {items === null && !loading.empty && Array.from({ length: loading.tiles }, (_, i) => <li key={`skeleton-${i}`} aria-hidden="true"><span className="drawer-skeleton" /></li>)}
        {items?.map((item) => (
          <li key={item.mediaId} data-media-id={item.mediaId}>
            {item.state === "processing" ? (
              <span className="drawer-item processing">{t("drawer.processing", "Processing…")}</span>
            ) : (
              <button type="button" className="drawer-item" aria-label={t("drawer.send", "Send from drawer")}
                onClick={() => void onSend(drawerMessage(item, to)).catch((e) => showToast(e instanceof Error ? e.message : String(e)))}>
                {item.type === "video"
                  ? <video src={remoteMediaUri(item.url, "video")} preload="metadata" muted />
                  : <img src={remoteMediaUri(item.thumbnailUrl ?? item.url)} alt="" />}
              </button>
            )}
            {item.state === "ready" && <AddToAlbum mediaId={item.mediaId} />}
            <button type="button" className="link" onClick={() => void remove(item)}>{t("drawer.delete", "Remove")}</button>
          </li>
        ))}
      </ul>
      <label className={adding ? "btn disabled" : "btn"}>
        {t("drawer.add", "Add to drawer")}
        <input type="file" accept="image/*,video/*" multiple hidden disabled={adding} aria-label={t("drawer.add", "Add to drawer")}
          onChange={(e) => { void add(e.target.files); e.target.value = ""; }} />
      </label>
    </section>
  );
}
