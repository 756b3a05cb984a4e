import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { offeredExpirations, type AlbumSummary, type ShareExpiration } from "../../api/mediaApi";
import type { Allowance } from "../../lib/media/allowance";
import { chatApi, mediaApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { showToast } from "../../app/toasts";

// What the chat does with the member's own albums: putting a chat photo or a
// drawer item into one, and sharing one into the conversation; and the expiry
// choice every album share offers.

export const EXPIRATION_TEXT: Record<ShareExpiration, { key: string; text: string }> = {
  INDEFINITE: { key: "albums.expiry_indefinite", text: "No expiry" },
  ONCE: { key: "albums.expiry_once", text: "One viewing" },
  TEN_MINUTES: { key: "albums.expiry_ten_minutes", text: "10 minutes" },
  ONE_HOUR: { key: "albums.expiry_one_hour", text: "1 hour" },
  ONE_DAY: { key: "albums.expiry_one_day", text: "1 day" },
};

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The expiries the albums allowance leaves, kept up to date; only "INDEFINITE" while it is unknown to be open. */
export function useOfferedExpirations(active = true): ShareExpiration[] {
  const [allowance, setAllowance] = useState<Allowance | null>(null);
  useEffect(() => {
    if (!active) return;
    const read = () => void mediaApi().getExpiringAllowance("albums").then(setAllowance, () => setAllowance(null));
    read();
    return mediaApi().onAllowanceChanged(read);
  }, [active]);
  return offeredExpirations(allowance);
}

export function ExpirySelect({ id, offered, value, onChange }: { id: string; offered: ShareExpiration[]; value: ShareExpiration; onChange(value: ShareExpiration): void }) {
  const { t } = useTranslation();
  return (
    <div className="form-field">
      <label htmlFor={id}>{t("albums.expiry", "Expiry")}</label>
      <select id={id} className="field" aria-label={t("albums.expiry", "Expiry")} value={offered.includes(value) ? value : "INDEFINITE"}
        onChange={(e) => onChange(e.target.value as ShareExpiration)}>
        {offered.map((option) => <option key={option} value={option}>{t(EXPIRATION_TEXT[option].key, EXPIRATION_TEXT[option].text)}</option>)}
      </select>
    </div>
  );
}

/** The own albums through the chat's album call; null while loading. */
function useOwnAlbums(): { albums: AlbumSummary[] | null; error: string | null; reload(): void } {
  const [albums, setAlbums] = useState<AlbumSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    chatApi().listAlbums().then(
      (found) => { if (live) { setAlbums(found); setError(null); } },
      (e) => { logger.warn("[albums] listing own albums failed", e); if (live) { setAlbums([]); setError(messageOf(e)); } },
    );
    return () => { live = false; };
  }, [round]);
  useEffect(() => mediaApi().onAlbumsChanged(() => setRound((r) => r + 1)), []);
  return { albums, error, reload: () => setRound((r) => r + 1) };
}

function AlbumChoice({ albums, value, onChange }: { albums: AlbumSummary[]; value: number | null; onChange(id: number): void }) {
  const { t } = useTranslation();
  return (
    <div className="form-field">
      <label htmlFor="album-choice">{t("albums.choose", "Album")}</label>
      <select id="album-choice" className="field" aria-label={t("albums.choose", "Album")} value={value ?? ""} onChange={(e) => onChange(Number(e.target.value))}>
        {albums.map((album) => <option key={album.id} value={album.id}>{album.name || t("albums.album", "Album")}</option>)}
      </select>
    </div>
  );
}

/** A new album straight from the chat, for a member who has none yet. */
function NewAlbum({ onCreated }: { onCreated(id: number): void }) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const create = async () => {
    setBusy(true);
    try {
      onCreated((await chatApi().createAlbum(name)).albumId);
      setName("");
    } catch (e) {
      showToast(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="field-row album-create">
      <input className="field" aria-label={t("albums.new_name", "New album name")} value={name} maxLength={64} onChange={(e) => setName(e.target.value)} />
      <button type="button" className="btn" disabled={busy || name.trim() === ""} onClick={() => void create()}>{t("albums.create", "Create album")}</button>
    </div>
  );
}

/** Puts the member's own chat or drawer media into one of their albums. */
export function AddToAlbum({ mediaId }: { mediaId: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className="link" aria-expanded={open} onClick={() => setOpen(!open)}>{t("albums.add_to_album", "Add to album")}</button>
      {open && <AddToAlbumForm mediaId={mediaId} onDone={() => setOpen(false)} />}
    </>
  );
}

/** The album a picker works on (the first until another is chosen), and its one action at a time. */
function usePickedAlbum(onDone: () => void) {
  const own = useOwnAlbums();
  const [chosen, setChosen] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const albumId = chosen ?? own.albums?.[0]?.id ?? null;
  const submit = async (work: (albumId: number) => Promise<unknown>, done: string) => {
    if (albumId === null) return;
    setBusy(true);
    try {
      await work(albumId);
      showToast(done);
      onDone();
    } catch (e) {
      showToast(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return { ...own, albumId, setChosen, busy, submit };
}

/** The load failure, or for a member without albums the way to make one. */
function PickerStart({ albums, error, onCreated }: { albums: AlbumSummary[] | null; error: string | null; onCreated(id: number): void }) {
  const { t } = useTranslation();
  return <>
    {error && <p className="field-error" role="alert">{error}</p>}
    {albums?.length === 0 && !error && <p className="screen-empty">{t("albums.own_empty", "You have no albums yet.")}</p>}
    {albums?.length === 0 && <NewAlbum onCreated={onCreated} />}
  </>;
}

function AddToAlbumForm({ mediaId, onDone }: { mediaId: string; onDone(): void }) {
  const { t } = useTranslation();
  const { albums, error, albumId, setChosen, busy, submit } = usePickedAlbum(onDone);
  const [announce, setAnnounce] = useState(false);
  const add = () => submit((id) => mediaApi().addOwnAlbumContentByIds(id, [mediaId], announce), t("albums.added", "Added to the album"));

  return (
    <form className="album-picker" aria-label={t("albums.add_to_album", "Add to album")} onSubmit={(e) => { e.preventDefault(); void add(); }}>
      <PickerStart albums={albums} error={error} onCreated={setChosen} />
      {albums && albums.length > 0 && <>
        <AlbumChoice albums={albums} value={albumId} onChange={setChosen} />
        <label className="check">
          <input type="checkbox" checked={announce} onChange={(e) => setAnnounce(e.target.checked)} />
          {t("albums.announce", "Let the people it's shared with know")}
        </label>
        <button type="submit" className="btn" disabled={busy || albumId === null}>{t("albums.add", "Add")}</button>
      </>}
    </form>
  );
}

/** Shares one of the member's albums into the conversation: with its profile, or with the whole group. */
export function ShareAlbumPanel({ to, onDone }: { to: { profileId: string } | { groupId: string }; onDone(): void }) {
  const { t } = useTranslation();
  const { albums, error, albumId, setChosen, busy, submit } = usePickedAlbum(onDone);
  const offered = useOfferedExpirations();
  const [expiration, setExpiration] = useState<ShareExpiration>("INDEFINITE");
  const shownExpiration = offered.includes(expiration) ? expiration : "INDEFINITE";
  const share = () => submit((id) => ("groupId" in to
    ? chatApi().shareAlbumToGroup(to.groupId, id, shownExpiration)
    : mediaApi().shareAlbum(id, [{ profileId: to.profileId, expiration: shownExpiration }])), t("albums.shared", "Album shared"));

  return (
    <form className="album-picker" aria-label={t("chat.share_album", "Share an album")} onSubmit={(e) => { e.preventDefault(); void share(); }}>
      <PickerStart albums={albums} error={error} onCreated={setChosen} />
      {albums && albums.length > 0 && <>
        <AlbumChoice albums={albums} value={albumId} onChange={setChosen} />
        <ExpirySelect id="chat-album-expiry" offered={offered} value={shownExpiration} onChange={setExpiration} />
        <button type="submit" className="btn" disabled={busy || albumId === null}>{t("albums.share", "Share")}</button>
      </>}
      <Link className="link" to="/chat/albums">{t("albums.manage_all", "Manage albums")}</Link>
    </form>
  );
}
