import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { humanMessage } from "../../lib/errors";
import { outsideGet } from "../../native/outsideFetch";
import { nativeBridge, profileApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { MAX_SONGS, MusicClient, type MusicToken, type MusicTrack } from "../../state/music";
import { serverConfig } from "../../state/serverConfig";

// "Music" in the profile editor: the member's favourite songs, picked from a
// search at the music service.

let client: MusicClient | null = null;
function musicClient(): MusicClient {
  client ??= new MusicClient({
    token: () => nativeBridge().callMethod<MusicToken>("music_token"),
    get: outsideGet,
    base: () => serverConfig.get().outside.musicApi,
  });
  return client;
}

const SEARCH_DELAY_MS = 400;

export function MusicSection({ songIds }: { songIds: readonly string[] }) {
  const { t } = useTranslation();
  const [songs, setSongs] = useState<MusicTrack[]>([]);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<MusicTrack[]>([]);
  const [notice, setNotice] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (songIds.length === 0) return;
    musicClient().tracks(songIds).then(setSongs, (error) => setNotice(humanMessage(error)));
  }, [songIds.join(",")]);
  useEffect(() => () => { if (timer.current) clearTimeout(timer.current); }, []);

  const search = (text: string) => {
    setQuery(text);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      if (!text.trim()) {
        setResults([]);
        return;
      }
      musicClient().search(text).then(setResults, (error) => {
        logger.warn("[spotify] search failed", error);
        setResults([]);
        setNotice(humanMessage(error));
      });
    }, SEARCH_DELAY_MS);
  };

  const save = async (next: MusicTrack[]) => {
    setSaving(true);
    setNotice(null);
    try {
      await profileApi().setSongIds(next.map((s) => s.id));
      setSongs(next);
      setNotice(t("music.saved", "Songs saved."));
    } catch (error) {
      setNotice(humanMessage(error));
    } finally {
      setSaving(false);
    }
  };

  const add = (track: MusicTrack) => {
    if (songs.some((s) => s.id === track.id)) return;
    if (songs.length >= MAX_SONGS) {
      setNotice(t("music.too_many", "You can pick up to {{max}} songs", { max: MAX_SONGS }));
      return;
    }
    void save([...songs, track]);
  };

  const label = (track: MusicTrack) => [track.name, track.artists.join(", ")].filter(Boolean).join(" · ");
  return (
    <section className="list" aria-label={t("music.title", "Music")}>
      <h2>{t("music.title", "Music")}</h2>
      <h3>{t("music.favorite_songs", "Favorite songs")}</h3>
      <ul aria-label={t("music.favorite_songs", "Favorite songs")}>
        {songs.map((song) => (
          <li key={song.id} className="row">
            <span>{label(song)}</span>
            <button type="button" className="link" disabled={saving} onClick={() => void save(songs.filter((s) => s.id !== song.id))}>
              {t("music.remove", "Remove")}
            </button>
          </li>
        ))}
      </ul>
      <h3>{t("music.add_title", "Add songs ({{count}}/{{max}})", { count: songs.length, max: MAX_SONGS })}</h3>
      <input className="field" type="search" aria-label={t("music.search", "Search songs")} value={query} onChange={(e) => search(e.target.value)} />
      <ul aria-label={t("music.results", "Search results")}>
        {results.map((track) => (
          <li key={track.id} className="row">
            {track.albumImageUrl && <img src={track.albumImageUrl} alt="" width={32} height={32} />}
            <span>{label(track)}</span>
            <button type="button" className="link" disabled={saving || songs.some((s) => s.id === track.id)}
              aria-label={t("music.add_song", "Add {{name}}", { name: track.name })} onClick={() => add(track)}>
              {t("music.add", "Add")}
            </button>
          </li>
        ))}
      </ul>
      {notice && <p role="status">{notice}</p>}
    </section>
  );
}
