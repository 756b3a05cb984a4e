import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { SHARE_EXPIRATIONS, type AlbumSummary, type ShareExpiration, type SharedAlbum } from "../../api/mediaApi";
import { ScreenFrame } from "../../components/FullScreen";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { mediaApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { mirroredOwnAlbums } from "../../state/ownMirror";
import { useSessionStatus } from "../../state/SessionProvider";
import { useAlbumCache } from "../../state/albumCache";
import { albumStore } from "../../data/albumStore";
import { EXPIRATION_TEXT } from "./AlbumPickers";

// Albums: those others share with the member, and the member's own, with
// the button that makes a new one while the account has room.

function Cover({ album, kept }: { album: AlbumSummary; kept?: string | null }) {
  const url = album.cover?.thumbnailUrl ?? album.cover?.blurredUrl;
  if (kept) return <img className="album-cover" src={kept} alt="" data-local="true" />;
  return url ? <img className="album-cover" src={remoteMediaUri(url)} alt="" /> : <span className="album-cover empty" aria-hidden="true" />;
}

/** An album someone shared: its cover and counts from the device's copy when it has one. */
function SharedEntry({ shared: { album, owner }, expiry }: { shared: SharedAlbum; expiry: string | undefined }) {
  const { t } = useTranslation();
  const kept = useAlbumCache(album.id);
  useEffect(() => void albumStore().readKept(String(album.id)), [album.id]);
  const keptCounts = kept && kept.imageCount + kept.videoCount > 0 ? kept : null;
  const images = album.imageCount ?? keptCounts?.imageCount;
  const videos = album.videoCount ?? keptCounts?.videoCount;
  return (
    <Link to={`/chat/albums/${album.id}`} className="album-entry">
      <Cover album={album} kept={kept?.coverUri} />
      <span className="album-name">{album.name}</span>
      <span className="album-meta">{t("albums.shared_by", "Shared by {{name}}", { name: owner.displayName ?? owner.profileId })}</span>
      {expiry && expiry !== "INDEFINITE" && SHARE_EXPIRATIONS.includes(expiry as ShareExpiration) && (
        <span className="album-meta" data-expiry={expiry}>
          {t("albums.expiry", "Expiry")}: {t(EXPIRATION_TEXT[expiry as ShareExpiration].key, EXPIRATION_TEXT[expiry as ShareExpiration].text)}
        </span>
      )}
      {(images !== undefined || videos !== undefined) && (
        <span className="album-meta">{t("albums.counts", "{{images}} photos · {{videos}} videos", { images: images ?? 0, videos: videos ?? 0 })}</span>
      )}
    </Link>
  );
}

// `ready` loads again once the member's own database is open (the device's copy lives there).
function useLoaded<T>(load: () => Promise<T>, initial: T, ready: boolean) {
  const [value, setValue] = useState<T>(initial);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    try {
      setValue(await load());
      setError(null);
    } catch (e) {
      logger.warn("[albums] loading failed", e);
      setError(e instanceof Error ? e.message : String(e));
    }
  }, [load, ready]);
  useEffect(() => void reload(), [reload]);
  return { value, error, reload };
}

/** The expiry each shared album came with, as its share message in a chat said. */
function useSharedExpiries(shared: SharedAlbum[], userId: string | null, ready: boolean): Map<string, string> {
  const [expiries, setExpiries] = useState<Map<string, string>>(() => new Map());
  const ids = shared.map((entry) => String(entry.album.id)).join(",");
  useEffect(() => {
    if (!userId || !ready || ids === "") return;
    let live = true;
    albumStore().expiryTypes(ids.split(","), userId).then((found) => { if (live) setExpiries(found); },
      (error) => logger.warn("[albums] reading share expiries failed", error));
    return () => { live = false; };
  }, [ids, userId, ready]);
  return expiries;
}

const loadShared = () => mediaApi().getSharedAlbums();

/** The own albums as the device keeps them, for when the service cannot answer. */
export async function savedOwnAlbums(): Promise<AlbumSummary[]> {
  return (await mirroredOwnAlbums()).map((album) => {
    const videoCount = album.items.filter((i) => i.contentType.startsWith("video/")).length;
    const first = album.items.find((i) => i.thumbnailUrl);
    return { id: album.id, name: album.name, cover: first ? { thumbnailUrl: first.thumbnailUrl } : null, videoCount, imageCount: album.items.length - videoCount };
  });
}

const loadOwn = async () => {
  try {
    const [albums, max] = await Promise.all([mediaApi().getOwnAlbums(), mediaApi().getOwnAlbumStorage().catch(() => 1)]);
    return { albums, max, saved: false };
  } catch (error) {
    const saved = await savedOwnAlbums().catch(() => []);
    if (saved.length === 0) throw error;
    logger.warn("[albums] own albums shown from this device", error);
    return { albums: saved, max: 0, saved: true };
  }
};

export function AlbumsScreen() {
  const { t } = useTranslation();
  const { settingsReady, userId } = useSessionStatus();
  const shared = useLoaded<SharedAlbum[]>(loadShared, [], true);
  const expiries = useSharedExpiries(shared.value, userId, settingsReady);
  const own = useLoaded(loadOwn, { albums: [] as AlbumSummary[], max: 0, saved: false }, settingsReady);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [createError, setCreateError] = useState<string | null>(null);

  useEffect(() => mediaApi().onAlbumsChanged(() => void own.reload()), [own.reload]);

  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    setBusy(true);
    try {
      await mediaApi().createOwnAlbum(trimmed);
      setName("");
      setCreateError(null);
    } catch (e) {
      setCreateError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <ScreenFrame title={t("albums.title", "Shared Albums")} className="albums">
      <section aria-label={t("albums.shared_with_me", "Shared with you")}>
        <h2>{t("albums.shared_with_me", "Shared with you")}</h2>
        {shared.error && <p className="field-error" role="alert">{shared.error}</p>}
        {!shared.error && shared.value.length === 0 && <p className="screen-empty">{t("albums.empty", "No shared albums yet.")}</p>}
        <ul className="album-list">
          {shared.value.map((entry) => <li key={entry.album.id}><SharedEntry shared={entry} expiry={expiries.get(String(entry.album.id))} /></li>)}
        </ul>
      </section>
      <section aria-label={t("albums.own", "Your albums")}>
        <h2>{t("albums.own", "Your albums")}</h2>
        {own.error && <p className="field-error" role="alert">{own.error}</p>}
        {own.value.saved && <p className="album-meta" role="status">{t("albums.saved_copy", "Saved on this device. Changes need a connection.")}</p>}
        {!own.error && own.value.albums.length === 0 && <p className="screen-empty">{t("albums.own_empty", "You have no albums yet.")}</p>}
        <ul className="album-list">
          {own.value.albums.map((album) => (
            <li key={album.id}>
              <Link to={`/chat/albums/${album.id}`} className="album-entry">
                <Cover album={album} />
                <span className="album-name">{album.name}</span>
                <span className="album-meta">
                  {t("albums.counts", "{{images}} photos · {{videos}} videos", { images: album.imageCount ?? 0, videos: album.videoCount ?? 0 })}
                </span>
              </Link>
            </li>
          ))}
        </ul>
        {own.value.albums.length < own.value.max && (
          <form className="album-create" onSubmit={(e) => { e.preventDefault(); void create(); }}>
            <input className="field" aria-label={t("albums.new_name", "New album name")} value={name} maxLength={64} onChange={(e) => setName(e.target.value)} />
            <button type="submit" className="btn" disabled={busy || name.trim() === ""}>{t("albums.create", "Create album")}</button>
            {createError && <p className="field-error" role="alert">{createError}</p>}
          </form>
        )}
      </section>
    </ScreenFrame>
  );
}
