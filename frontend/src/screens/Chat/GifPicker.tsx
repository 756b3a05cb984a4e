import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { readSetting, writeSetting } from "../../data/settingsTable";
import { gifSearchUrl, gifTrendingUrl, RECENT_STICKERS_MAX, RECENT_STICKERS_SETTING, withRecent, type GifItem, type StickerRecord } from "../../lib/gifs";
import { chatApi } from "../../native/useNativeBridge";
import { fetchGifs, gifPictureUrl, recentGifs, rememberGif } from "../../state/gifs";
import { logger } from "../../state/logger";
import { serverConfig } from "../../state/serverConfig";

// "GIFs & Stickers": trending and searched GIFs, the service's stickers and
// the member's recent ones; one is picked, then sent.

type Tab = "trending" | "stickers" | "recent";
export type Picked = { kind: "gif"; gif: GifItem } | { kind: "sticker"; sticker: StickerRecord };

const SEARCH_DELAY_MS = 400;

interface Sticker extends StickerRecord {
  url: string;
}

function stickersOf(packs: unknown[]): Sticker[] {
  const out: Sticker[] = [];
  for (const pack of packs) {
    const list = (pack as { stickers?: unknown } | null)?.stickers;
    for (const s of Array.isArray(list) ? list : []) {
      const record = s as { id?: unknown; url?: unknown; imageUrl?: unknown };
      const url = typeof record.url === "string" ? record.url : typeof record.imageUrl === "string" ? record.imageUrl : null;
      if (typeof record.id === "string" && url) out.push({ ...(s as object), id: record.id, url });
    }
  }
  return out;
}

export function GifPicker({ onSend, onClose }: { onSend: (picked: Picked) => void; onClose: () => void }) {
  const { t, i18n } = useTranslation();
  const [tab, setTab] = useState<Tab>("trending");
  const [query, setQuery] = useState("");
  const [gifs, setGifs] = useState<GifItem[]>([]);
  const [recent, setRecent] = useState<GifItem[]>([]);
  const [stickers, setStickers] = useState<Sticker[] | null>(null);
  const [recentStickers, setRecentStickers] = useState<Sticker[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [picked, setPicked] = useState<Picked | null>(null);
  const run = useRef(0);

  const load = (text: string) => {
    const { outside, gifApiKey } = serverConfig.get();
    const trimmed = text.trim();
    const url = trimmed ? gifSearchUrl(outside.gifApi, gifApiKey ?? "", trimmed, i18n.language) : gifTrendingUrl(outside.gifApi, gifApiKey ?? "");
    const mine = ++run.current;
    setError(null);
    fetchGifs(url).then((list) => {
      if (mine === run.current) setGifs(list);
    }, (e) => {
      logger.warn("[gifs] loading failed", e);
      if (mine !== run.current) return;
      setGifs([]);
      setError(trimmed ? t("gifs.search_failed", "Search failed.") : t("gifs.load_failed", "Could not load GIFs."));
    });
  };

  useEffect(() => {
    load("");
    void recentGifs().then(setRecent, () => undefined);
    void readSetting<unknown[]>(RECENT_STICKERS_SETTING).then((list) => setRecentStickers(Array.isArray(list) ? list as Sticker[] : []), () => undefined);
    chatApi().getStickerPacks().then((packs) => setStickers(stickersOf(packs)), (e) => {
      logger.warn("[gifs] loading the sticker packs failed", e);
      setStickers(null);
    });
  }, []);

  const typed = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => { if (typed.current) clearTimeout(typed.current); }, []);
  const onQuery = (text: string) => {
    setQuery(text);
    if (typed.current) clearTimeout(typed.current);
    typed.current = setTimeout(() => load(text), SEARCH_DELAY_MS);
  };

  const pick = (next: Picked) => setPicked((current) => {
    const same = current && current.kind === next.kind && (current.kind === "gif" ? current.gif.id : current.sticker.id) === (next.kind === "gif" ? next.gif.id : next.sticker.id);
    return same ? null : next;
  });

  const send = async () => {
    if (!picked) return;
    if (picked.kind === "gif") await rememberGif(picked.gif).catch((e) => logger.warn("[gifs] remembering failed", e));
    else await writeSetting(RECENT_STICKERS_SETTING, withRecent(recentStickers, picked.sticker, RECENT_STICKERS_MAX)).catch((e) => logger.warn("[gifs] remembering failed", e));
    onSend(picked);
  };

  // Recent stickers still in a pack, or all of them when the packs are unknown.
  const shownRecentStickers = stickers ? recentStickers.filter((r) => stickers.some((s) => s.id === r.id)) : recentStickers;
  const isPicked = (kind: Picked["kind"], id: string) => picked?.kind === kind && (picked.kind === "gif" ? picked.gif.id : picked.sticker.id) === id;
  const gifCell = (gif: GifItem) => (
    <button key={gif.id} type="button" className="gif-cell" aria-pressed={isPicked("gif", gif.id)} aria-label={t("gifs.gif", "GIF {{id}}", { id: gif.id })}
      style={{ aspectRatio: gif.width > 0 && gif.height > 0 ? `${gif.width} / ${gif.height}` : "1 / 1" }} onClick={() => pick({ kind: "gif", gif })}>
      <picture>
        {gif.previewWebpUrl && <source srcSet={gifPictureUrl(gif.previewWebpUrl)} type="image/webp" />}
        <img src={gifPictureUrl(gif.previewUrl)} alt="" loading="lazy" />
      </picture>
    </button>
  );
  const stickerCell = (sticker: Sticker) => (
    <button key={sticker.id} type="button" className="gif-cell" aria-pressed={isPicked("sticker", sticker.id)} onClick={() => pick({ kind: "sticker", sticker })}>
      <img src={sticker.url} alt={t("gifs.sticker", "Sticker")} loading="lazy" />
    </button>
  );

  return (
    <div className="gif-picker" role="dialog" aria-label={t("gifs.title", "GIFs & Stickers")}>
      <header className="row">
        <h2>{t("gifs.title", "GIFs & Stickers")}</h2>
        <button type="button" className="link" onClick={onClose}>{t("gifs.close", "Close")}</button>
      </header>
      <div role="tablist" className="row">
        {([["trending", t("gifs.trending", "Trending")], ["stickers", t("gifs.stickers", "Stickers")], ["recent", t("gifs.recent", "Recent")]] as const).map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => {
            setTab(id);
            if (id === "trending") {
              setQuery("");
              load("");
            }
          }}>{label}</button>
        ))}
      </div>
      {tab === "trending" && (
        <>
          <input className="field" type="search" aria-label={t("gifs.search", "Search GIFs")} value={query} onChange={(e) => onQuery(e.target.value)} />
          {error && <p role="alert" className="error">{error}</p>}
          <div className="gif-grid">{gifs.map(gifCell)}</div>
        </>
      )}
      {tab === "stickers" && <div className="gif-grid">{(stickers ?? []).map(stickerCell)}</div>}
      {tab === "recent" && <div className="gif-grid">{recent.map(gifCell)}{shownRecentStickers.map(stickerCell)}</div>}
      <button type="button" className="btn" disabled={!picked} onClick={() => void send()}>{t("gifs.send", "Send")}</button>
    </div>
  );
}
