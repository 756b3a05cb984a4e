import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { profileAlbumBadgeCover, type ProfileAlbum, type ProfileAlbumShare } from "../../api/mediaApi";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { mediaApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";

// The album badge of another member's profile: shown when the profile shares
// albums with the member, it opens the list of those albums.

export function ProfileAlbums({ id }: { id: string }) {
  const { t } = useTranslation();
  const [share, setShare] = useState<ProfileAlbumShare | null>(null);
  const [open, setOpen] = useState(false);
  const [albums, setAlbums] = useState<ProfileAlbum[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setShare(null);
    setOpen(false);
    // The badge is an extra: without an answer the profile simply shows none.
    mediaApi().checkProfileAlbumShare(id).then((found) => { if (live) setShare(found); }, (e) => logger.warn("[profile] album badge failed", e));
    return () => { live = false; };
  }, [id]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setAlbums(null);
    mediaApi().getSharedAlbumsForProfile(id).then(
      (found) => { if (live) { setAlbums(found); setError(null); } },
      (e) => { if (live) setError(e instanceof Error ? e.message : String(e)); },
    );
    return () => { live = false; };
  }, [id, open]);

  if (!share?.hasAlbums) return null;
  if (share.items.length === 0) {
    return <p className="profile-albums-hint">{t("profile.albums_not_shared", "Has albums, none shared with you yet.")}</p>;
  }
  const cover = profileAlbumBadgeCover(share);
  return (
    <section className="profile-albums" aria-label={t("profile.albums", "Albums shared with you")}>
      <button type="button" className="album-badge" aria-expanded={open} onClick={() => setOpen(!open)}>
        {cover ? <img className="album-cover" src={remoteMediaUri(cover)} alt="" /> : <span className="album-cover empty" aria-hidden="true" />}
        <span>{t("profile.albums", "Albums shared with you")}</span>
        <span className="album-badge-count">{share.items.length}</span>
      </button>
      {open && error && <p className="field-error" role="alert">{error}</p>}
      {open && albums?.length === 0 && <p className="screen-empty">{t("profile.albums_gone", "These albums are no longer shared with you.")}</p>}
      {open && albums && albums.length > 0 && (
        <ul className="album-list">
          {albums.map((album) => {
            const url = album.cover?.thumbnailUrl ?? album.cover?.blurredUrl;
            return (
              <li key={album.id}>
                <Link to={`/chat/albums/${album.id}`} className="album-entry">
                  {url ? <img className="album-cover" src={remoteMediaUri(url)} alt="" /> : <span className="album-cover empty" aria-hidden="true" />}
                  <span className="album-name">{album.name || t("albums.album", "Album")}</span>
                </Link>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
