import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { DrawerItem } from "../../api/mediaApi";
import type { OutgoingMessage } from "../../data/chatRecords";
import { drawerCollections, type DrawerCollection } from "../../data/drawerCollections";
import { mediaFiles } from "../../data/mediaFiles";
import { mediaStore } from "../../data/mediaStore";
import { useLocalMedia } from "../../state/useLocalMedia";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { mediaApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { showToast } from "../../app/toasts";
import { chatVideoMessage, uploadDrawerFile } from "../Media/sendMedia";
import { AddToAlbum } from "../Albums/AlbumPickers";
import { drawerLoading, rememberDrawer } from "./drawerMemory";

// The member's drawer: media kept on the service to send again. An item goes
// out as a message with one tap; new photos and videos can be put in it.
// Ready items are kept on this device too, and the member's own collections
// of them (kept only here) filter what the drawer shows.

const POLL_MS = 3_000;
/** The member's one drawer, under its name in the remembered tile counts. */
const DRAWER = "global";

export function drawerMessage(item: DrawerItem, to: OutgoingMessage["to"]): OutgoingMessage {
  if (item.type === "video") {
    return chatVideoMessage(to, item);
  }
  return { to, type: "Image", replyTo: null, body: { mediaId: item.mediaId, width: null, height: null, url: item.url } };
}

const drawerKey = (item: DrawerItem) => `drawer:${item.mediaId}`;
const kindOf = (item: DrawerItem) => (item.type === "video" ? "video" : "image");
const remoteOf = (item: DrawerItem) => (item.type === "video" ? item.url : item.thumbnailUrl ?? item.url);

/** Local copies of the listed ready items; rows of items no longer listed go. */
async function keepListed(items: DrawerItem[]): Promise<void> {
  for (const item of items) {
    if (item.state !== "ready") continue;
    void mediaStore().ensure({ key: drawerKey(item), kind: kindOf(item), url: remoteOf(item), conversationId: null, messageId: null, viewOnce: false });
  }
  await mediaFiles().rows.deleteStaleDrawer(items.map(drawerKey)).catch((error) => logger.warn("[drawer] dropping stale copies failed", error));
}

/** An item's picture: its copy on this device, nothing while the copy is being made, else the service's. */
function DrawerPicture({ item }: { item: DrawerItem }) {
  const { uri, pending } = useLocalMedia(drawerKey(item));
  if (!uri && pending) return <span className="drawer-item-loading" />;
  const source = uri ?? remoteMediaUri(remoteOf(item), kindOf(item));
  return item.type === "video"
    ? <video src={source} preload="metadata" muted data-local={uri ? "true" : "false"} />
    : <img src={source} alt="" data-local={uri ? "true" : "false"} />;
}

export function MediaDrawer({ to, onSend }: { to: OutgoingMessage["to"]; onSend(payload: OutgoingMessage): Promise<void> }) {
  const { t } = useTranslation();
  const [items, setItems] = useState<DrawerItem[] | null>(null);
  const [adding, setAdding] = useState(false);
  const [loading] = useState(() => drawerLoading(DRAWER));
  const [collections, setCollections] = useState<DrawerCollection[]>([]);
  const [shown, setShown] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());

  useEffect(() => {
    const read = () => void drawerCollections().list().then(setCollections, (error) => logger.warn("[drawer] reading collections failed", error));
    read();
    return drawerCollections().subscribe(read);
  }, []);
  const collection = collections.find((c) => c.id === shown) ?? null;
  const visible = collection ? items?.filter((i) => collection.mediaIds.includes(Number(i.mediaId))) : items;
  const choose = (mediaId: string, on: boolean) => setChosen((old) => {
    const next = new Set(old);
    if (on) next.add(mediaId);
    else next.delete(mediaId);
    return next;
  });

  const load = useCallback(async () => {
    try {
      const listed = await mediaApi().getGlobalDrawerMedia();
      rememberDrawer(DRAWER, listed.length);
      void keepListed(listed);
      setItems(listed);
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
      mediaStore().forget(drawerKey(item));
      await mediaFiles().rows.delete(drawerKey(item));
      setCollections(await drawerCollections().removeMedia(Number(item.mediaId)));
    } catch (error) {
      showToast(error instanceof Error ? error.message : String(error));
    }
    await load();
  };

  return (
    <section className="media-drawer" aria-label={t("drawer.title", "Drawer")}>
      {(items ? items.length === 0 : loading.empty) && <p className="screen-empty">{t("drawer.empty", "Your drawer is empty.")}</p>}
      <CollectionChips collections={collections} shown={collection} onShow={setShown} chosen={chosen}
        onCreated={(made) => { setChosen(new Set()); setShown(made); }} />
      <ul className="drawer-items" aria-busy={items === null}>
        {items === null && !loading.empty && Array.from({ length: loading.tiles }, (_, i) => <li key={`skeleton-${i}`} aria-hidden="true"><span className="drawer-skeleton" /></li>)}
        {visible?.map((item) => (
          <li key={item.mediaId} data-media-id={item.mediaId}>
            {item.state === "processing" ? (
              <span className="drawer-item processing">{t("drawer.processing", "Processing…")}</span>
            ) : (
              <button type="button" className="drawer-item" aria-label={t("drawer.send", "Send from drawer")}
                onClick={() => void onSend(drawerMessage(item, to)).catch((e) => showToast(e instanceof Error ? e.message : String(e)))}>
                <DrawerPicture item={item} />
              </button>
            )}
            {item.state === "ready" && (
              <label className="drawer-choose">
                <input type="checkbox" checked={chosen.has(item.mediaId)} onChange={(e) => choose(item.mediaId, e.target.checked)} />
                {t("drawer.choose", "Choose")}
              </label>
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

/** The collection chips that filter the drawer, and making, renaming and deleting a collection. */
function CollectionChips({ collections, shown, onShow, chosen, onCreated }: {
  collections: DrawerCollection[];
  shown: DrawerCollection | null;
  onShow(id: string | null): void;
  chosen: Set<string>;
  onCreated(id: string): void;
}) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const [renaming, setRenaming] = useState<string | null>(null);
  const failed = (error: unknown) => showToast(error instanceof Error ? error.message : String(error));

  const create = async () => {
    const id = crypto.randomUUID();
    try {
      await drawerCollections().save({ id, name: name.trim(), mediaIds: [...chosen].map(Number).filter(Number.isFinite) });
      setName("");
      onCreated(id);
    } catch (error) {
      failed(error);
    }
  };
  const rename = async (collection: DrawerCollection, newName: string) => {
    try {
      await drawerCollections().save({ ...collection, name: newName });
      setRenaming(null);
    } catch (error) {
      failed(error);
    }
  };
  const remove = async (collection: DrawerCollection) => {
    try {
      await drawerCollections().delete(collection.id);
      onShow(null);
    } catch (error) {
      failed(error);
    }
  };

  return (
    <div className="drawer-collections">
      {collections.length > 0 && (
        <div className="phrases" role="group" aria-label={t("drawer.collections", "Collections")}>
          <button type="button" className="chip" aria-pressed={shown === null} onClick={() => onShow(null)}>{t("drawer.all", "All")}</button>
          {collections.map((c) => (
            <button key={c.id} type="button" className="chip" aria-pressed={shown?.id === c.id} onClick={() => onShow(c.id)}>{c.name}</button>
          ))}
        </div>
      )}
      {shown && (renaming === null ? (
        <div className="phrases">
          <button type="button" className="link" onClick={() => setRenaming(shown.name)}>{t("drawer.rename_collection", "Rename collection")}</button>
          <button type="button" className="link danger" onClick={() => void remove(shown)}>{t("drawer.delete_collection", "Delete collection")}</button>
        </div>
      ) : (
        <form className="phrases" onSubmit={(e) => { e.preventDefault(); if (renaming.trim()) void rename(shown, renaming.trim()); }}>
          <input value={renaming} maxLength={60} aria-label={t("drawer.collection_name", "Collection name")} onChange={(e) => setRenaming(e.target.value)} />
          <button type="submit" className="btn" disabled={!renaming.trim()}>{t("drawer.save_name", "Save name")}</button>
        </form>
      ))}
      {chosen.size > 0 && (
        <form className="phrases" onSubmit={(e) => { e.preventDefault(); if (name.trim()) void create(); }}>
          <input value={name} maxLength={60} aria-label={t("drawer.collection_name", "Collection name")} onChange={(e) => setName(e.target.value)} />
          <button type="submit" className="btn" disabled={!name.trim()}>{t("drawer.create_collection", "Create collection")}</button>
        </form>
      )}
    </div>
  );
}
