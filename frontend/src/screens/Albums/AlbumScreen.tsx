import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate, useParams } from "react-router";
import type { AlbumDetail, AlbumItem, ShareExpiration } from "../../api/mediaApi";
import { ScreenFrame } from "../../components/FullScreen";
import { conversations } from "../../data/stores";
import { AlbumVideoSkipped } from "../../lib/media/albumVideoLimits";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { chatApi, mediaApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { mirroredOwnAlbums } from "../../state/ownMirror";
import { useSessionStatus } from "../../state/SessionProvider";
import { showToast } from "../../app/toasts";
import { usePhotoEditor } from "../Media/PhotoEditor";
import { isPicture, uploadAlbumFile } from "../Media/sendMedia";
import { profileNames } from "../Profile/profileDetail";
import { useUploadTiles } from "../Media/uploads";
import { UploadTiles } from "../Media/UploadTiles";
import { ExpirySelect, useOfferedExpirations } from "./AlbumPickers";

// One album: its items for anyone it is shared with (opening it counts as a
// view), and for its owner renaming, ordering, uploading, deleting and
// sharing with an expiry.

/** A video's poster: the item's own, else the one the service makes for it. */
function usePoster(albumId: number, item: AlbumItem): string | null {
  const [fetched, setFetched] = useState<string | null>(null);
  const needed = item.contentType.startsWith("video/") && !item.processing && !item.posterUrl;
  useEffect(() => {
    if (!needed) return;
    let live = true;
    mediaApi().getAlbumPoster(albumId, item.id).then(
      (poster) => { if (live && typeof poster?.url === "string") setFetched(poster.url); },
      (e) => logger.warn("[albums] loading a poster failed", e),
    );
    return () => { live = false; };
  }, [albumId, item.id, needed]);
  return item.posterUrl ?? fetched;
}

// A video opens when it plays; a photo when its thumbnail is pressed, and then shows whole.
function ItemView({ albumId, item, opened, onOpen }: { albumId: number; item: AlbumItem; opened: boolean; onOpen(): void }) {
  const { t } = useTranslation();
  const poster = usePoster(albumId, item);
  if (item.processing) return <span className="album-item processing">{t("albums.processing", "Processing…")}</span>;
  if (item.contentType.startsWith("video/")) {
    return <video className="album-item" controls preload="metadata" src={remoteMediaUri(item.url, "video")} poster={remoteMediaUri(poster) ?? undefined} onPlay={onOpen} />;
  }
  return (
    <button type="button" className="album-item-open" aria-label={t("albums.open_item", "Open")} onClick={onOpen}>
      <img className="album-item" src={remoteMediaUri(opened ? item.url : item.thumbnailUrl ?? item.url)} alt="" />
    </button>
  );
}

// Items of others' albums this member opened during this run, by "album:item":
// each is marked seen at the service once, and shows as seen.
const s_seenItems = new Set<string>();

export function AlbumScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const albumId = Number(useParams().albumId);
  const [album, setAlbum] = useState<AlbumDetail | null>(null);
  const [own, setOwn] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [name, setName] = useState("");
  const [shares, setShares] = useState<string[]>([]);
  const [names, setNames] = useState<Map<string, string>>(new Map());
  const [shareWith, setShareWith] = useState("");
  const [expiration, setExpiration] = useState<ShareExpiration>("INDEFINITE");
  const [groups, setGroups] = useState<{ id: string; name: string }[]>([]);
  const [shareGroup, setShareGroup] = useState("");
  const uploads = useUploadTiles();
  // The device's copy of an own album lives in the member's own database, open once settings are ready.
  const { settingsReady } = useSessionStatus();
  const ready = useRef(settingsReady);
  ready.current = settingsReady;
  const [retryWhenReady, setRetryWhenReady] = useState(false);
  const photos = usePhotoEditor(t("photo_editor.upload", "Upload"));
  const [seen, setSeen] = useState<ReadonlySet<string>>(() => new Set(s_seenItems));
  const [openedId, setOpenedId] = useState<number | null>(null);

  // `fresh` asks past the album cache (and renews it), for following items the service is still processing.
  const load = useCallback(async (fresh = false) => {
    try {
      const mine = (await mediaApi().getOwnAlbums()).some((a) => a.id === albumId);
      setOwn(mine);
      if (!mine && (await mediaApi().openSharedAlbum(albumId)).status === 403) {
        setError(t("albums.not_shared", "This album is no longer shared with you."));
        return;
      }
      setSaved(false);
      const detail = mine ? await mediaApi().getOwnAlbumDetails(albumId, fresh) : await chatApi().getAlbum(albumId);
      setAlbum(detail ?? null);
      setName(detail?.name ?? "");
      if (mine) setShares(await mediaApi().getAlbumShares(albumId));
    } catch (e) {
      // The member's own album still shows from the device's copy.
      const saved = await mirroredOwnAlbums().then((all) => all.find((a) => a.id === albumId), () => undefined);
      if (saved) {
        setOwn(false);
        setAlbum(saved);
        setSaved(true);
        return;
      }
      setRetryWhenReady(!ready.current);
      setError(e instanceof Error ? e.message : String(e));
    }
  }, [albumId, t]);

  useEffect(() => void load(), [load]);
  useEffect(() => {
    if (!settingsReady || !retryWhenReady) return;
    setRetryWhenReady(false);
    setError(null);
    void load();
  }, [settingsReady, retryWhenReady, load]);
  // Members are shown by name; the number only while no name is known.
  useEffect(() => {
    let current = true;
    void profileNames(shares).then((found) => { if (current) setNames(found); });
    return () => { current = false; };
  }, [shares]);
  useEffect(() => mediaApi().onAlbumsChanged(() => void load()), [load]);
  const offered = useOfferedExpirations(own);
  // The group chats the member is in, to share the album with all of a group at once.
  useEffect(() => {
    if (!own) return;
    let live = true;
    void conversations().list().then((entries) => {
      if (!live) return;
      setGroups(entries.filter((e) => e.conversationId.startsWith("group:") && e.entry.group?.invited !== true)
        .map((e) => ({ id: e.conversationId.slice("group:".length), name: e.entry.name || t("chat.conversation", "Conversation") })));
    }, (e) => logger.warn("[albums] listing group chats failed", e));
    return () => { live = false; };
  }, [own, t]);
  // A new item shows once the service has it ready.
  const processing = album?.items.some((i) => i.processing) ?? false;
  useEffect(() => {
    if (!processing) return;
    const timer = setTimeout(() => void load(true), 3_000);
    return () => clearTimeout(timer);
  }, [processing, load, album]);

  const run = async (work: () => Promise<unknown>) => {
    try {
      await work();
    } catch (e) {
      showToast(e instanceof Error ? e.message : String(e));
    }
  };

  const upload = async (files: FileList | null) => {
    for (const picked of Array.from(files ?? [])) {
      // A photo opens the editor first; a cancelled one is not uploaded.
      const file = isPicture(picked) ? await photos.edit(picked) : picked;
      if (!file) continue;
      const tile = uploads.start(file.name, file.type.startsWith("video/") ? "video" : "photo");
      try {
        await uploadAlbumFile(albumId, file, tile);
        uploads.finish(tile.id);
      } catch (e) {
        if (e instanceof AlbumVideoSkipped) {
          uploads.finish(tile.id);
          showToast(e.message);
          continue;
        }
        logger.warn("[albums] upload failed", e);
        uploads.fail(tile.id, e instanceof Error ? e.message : String(e));
      }
    }
  };

  const move = (index: number, by: number) => run(async () => {
    if (!album) return;
    const ids = album.items.map((i) => i.id);
    const [moved] = ids.splice(index, 1);
    ids.splice(index + by, 0, moved);
    await mediaApi().reorderOwnAlbumContent(albumId, ids);
  });

  // Opening an item of someone else's album tells the service it was seen.
  const openItem = (item: AlbumItem) => {
    setOpenedId(item.id);
    const key = `${albumId}:${item.id}`;
    if (own || item.processing || s_seenItems.has(key)) return;
    s_seenItems.add(key);
    setSeen(new Set(s_seenItems));
    mediaApi().viewAlbumContent(albumId, item.id).catch((e) => {
      logger.warn("[albums] marking an item seen failed", e);
      s_seenItems.delete(key);
      setSeen(new Set(s_seenItems));
    });
  };

  const chosen = offered.includes(expiration) ? expiration : "INDEFINITE";
  const groupId = shareGroup || groups[0]?.id || "";

  const share = () => run(async () => {
    const profileId = shareWith.trim();
    if (!/^\d{1,19}$/.test(profileId)) throw new Error(t("albums.share_needs_id", "Enter the profile number to share with."));
    await mediaApi().shareAlbum(albumId, [{ profileId, expiration: chosen }]);
    setShareWith("");
    setShares(await mediaApi().getAlbumShares(albumId));
    showToast(t("albums.shared", "Album shared"));
  });

  const shareWithGroup = () => run(async () => {
    if (!groupId) return;
    await chatApi().shareAlbumToGroup(groupId, albumId, chosen);
    showToast(t("albums.shared", "Album shared"));
  });

  const title = album?.name || t("albums.album", "Album");
  const count = album?.items.length ?? 0;
  return (
    <ScreenFrame title={title} className="album" actions={<Link to="/chat/albums">{t("albums.back", "All albums")}</Link>}>
      {error && <p className="field-error" role="alert">{error}</p>}
      {saved && <p className="album-meta" role="status">{t("albums.saved_copy", "Saved on this device. Changes need a connection.")}</p>}
      {album && count === 0 && <p className="screen-empty">{t("albums.no_items", "This album is empty.")}</p>}
      <ol className="album-items" aria-label={t("albums.items", "Album items")}>
        {album?.items.map((item, index) => (
          <li key={item.id} className="album-tile" data-item-id={item.id} data-seen={!own && seen.has(`${albumId}:${item.id}`) ? "true" : undefined}>
            <ItemView albumId={albumId} item={item} opened={openedId === item.id} onOpen={() => openItem(item)} />
            {!own && seen.has(`${albumId}:${item.id}`) && <span className="album-item-seen">{t("albums.seen", "Seen")}</span>}
            {own && (
              <div className="album-item-actions" role="toolbar"
                aria-label={t("albums.item_actions", "Item {{number}} of {{total}}", { number: index + 1, total: count })}>
                <button type="button" className="btn secondary small" disabled={index === 0} onClick={() => void move(index, -1)}>{t("albums.move_up", "Earlier")}</button>
                <button type="button" className="btn secondary small" disabled={index === count - 1} onClick={() => void move(index, 1)}>{t("albums.move_down", "Later")}</button>
                <button type="button" className="btn secondary small danger" onClick={() => void run(() => mediaApi().deleteOwnAlbumContent(albumId, item.id))}>{t("albums.delete_item", "Remove")}</button>
              </div>
            )}
          </li>
        ))}
      </ol>
      <UploadTiles tiles={uploads.tiles} onDismiss={uploads.dismiss} onCancel={uploads.cancel} />
      {photos.editor}
      {own && (
        <section className="album-owner" aria-label={t("albums.manage", "Manage album")}>
          <label className="btn album-add">
            {t("albums.add_media", "Add photos or videos")}
            <input type="file" accept="image/*,video/*" multiple hidden aria-label={t("albums.add_media", "Add photos or videos")}
              onChange={(e) => { void upload(e.target.files); e.target.value = ""; }} />
          </label>
          <form className="form-field" onSubmit={(e) => { e.preventDefault(); void run(() => mediaApi().renameOwnAlbum(albumId, name.trim())); }}>
            <label htmlFor="album-name">{t("albums.name", "Album name")}</label>
            <div className="field-row">
              <input id="album-name" className="field" aria-label={t("albums.name", "Album name")} value={name} maxLength={64} onChange={(e) => setName(e.target.value)} />
              <button type="submit" className="btn" disabled={name.trim() === "" || name.trim() === album?.name}>{t("albums.rename", "Rename")}</button>
            </div>
          </form>
          <form className="album-share" onSubmit={(e) => { e.preventDefault(); void share(); }}>
            <div className="form-field">
              <label htmlFor="album-share-with">{t("albums.share_with", "Share with profile")}</label>
              <input id="album-share-with" className="field" aria-label={t("albums.share_with", "Share with profile")} inputMode="numeric"
                placeholder={t("albums.share_with_hint", "Profile number")} value={shareWith} onChange={(e) => setShareWith(e.target.value)} />
            </div>
            <ExpirySelect id="album-share-expiry" offered={offered} value={chosen} onChange={setExpiration} />
            <button type="submit" className="btn" disabled={shareWith.trim() === ""}>{t("albums.share", "Share")}</button>
          </form>
          {groups.length > 0 && (
            <form className="album-share" onSubmit={(e) => { e.preventDefault(); void shareWithGroup(); }}>
              <div className="form-field">
                <label htmlFor="album-share-group">{t("albums.share_group", "Share with a group")}</label>
                <select id="album-share-group" className="field" aria-label={t("albums.share_group", "Share with a group")} value={groupId}
                  onChange={(e) => setShareGroup(e.target.value)}>
                  {groups.map((group) => <option key={group.id} value={group.id}>{group.name}</option>)}
                </select>
              </div>
              <button type="submit" className="btn">{t("albums.share", "Share")}</button>
            </form>
          )}
          {shares.length > 0 && (
            <div className="form-field">
              <h2 id="album-shares">{t("albums.shares", "Shared with")}</h2>
              <ul className="list album-shares" aria-labelledby="album-shares">
                {shares.map((profileId) => (
                  <li key={profileId} className="setting-row" data-profile-id={profileId}>
                    <span>{names.get(profileId) ?? profileId}</span>
                    <button type="button" className="btn secondary small" onClick={() => void run(async () => {
                      await mediaApi().removeAlbumShare(albumId, profileId);
                      setShares(await mediaApi().getAlbumShares(albumId));
                    })}>{t("albums.unshare", "Stop sharing")}</button>
                  </li>
                ))}
              </ul>
            </div>
          )}
          <div>
            <button type="button" className="btn danger" onClick={() => void run(async () => {
              await mediaApi().deleteOwnAlbum(albumId);
              navigate("/chat/albums");
            })}>{t("albums.delete", "Delete album")}</button>
          </div>
        </section>
      )}
    </ScreenFrame>
  );
}
