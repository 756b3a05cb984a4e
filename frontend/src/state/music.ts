import type { OutsideGet } from "../native/outsideFetch";
import { humanMessage } from "../lib/errors";
import { logger } from "./logger";

// Track search at the music service for the profile's favourite songs. The
// program exchanges the installation's credentials for a short-lived token
// (music_token); this client keeps that token in memory, shares one
// exchange between concurrent requests and drops the token on a 401.

export interface MusicTrack {
  id: string;
  name: string;
  artists: string[];
  albumName: string | null;
  albumImageUrl: string | null;
  previewUrl: string | null;
  externalUrl: string | null;
}

export interface MusicToken {
  accessToken: string;
  expiresIn: number;
}

export interface MusicDeps {
  token: () => Promise<MusicToken>;
  get: OutsideGet;
  base: () => string;
  now?: () => number;
}

export const MAX_SONGS = 5;
const TOKEN_SLACK_MS = 60_000;
const SEARCH_CACHE_MS = 5 * 60_000;
const TRACK_BATCH = 50;

export function trackFrom(raw: unknown): MusicTrack | null {
  const t = raw as { id?: unknown; name?: unknown; artists?: unknown; album?: { name?: unknown; images?: unknown }; preview_url?: unknown; external_urls?: { spotify?: unknown } } | null;
  if (!t || typeof t.id !== "string" || !t.id) return null;
  const images = Array.isArray(t.album?.images) ? t.album.images : [];
  const last = images.at(-1) as { url?: unknown } | undefined;
  const text = (value: unknown) => (typeof value === "string" && value ? value : null);
  return {
    id: t.id,
    name: text(t.name) ?? t.id,
    artists: (Array.isArray(t.artists) ? t.artists : []).map((a: { name?: unknown }) => text(a?.name)).filter((n): n is string => n !== null),
    albumName: text(t.album?.name),
    albumImageUrl: text(last?.url),
    previewUrl: text(t.preview_url),
    externalUrl: text(t.external_urls?.spotify),
  };
}

export class MusicClient {
  private token: { value: string; expiresAt: number } | null = null;
  private exchange: Promise<string> | null = null;
  private searches = new Map<string, { at: number; tracks: MusicTrack[] }>();
  private known = new Map<string, MusicTrack>();

  constructor(private readonly deps: MusicDeps) {}

  private now() {
    return (this.deps.now ?? Date.now)();
  }

  private accessToken(): Promise<string> {
    if (this.token && this.now() < this.token.expiresAt - TOKEN_SLACK_MS) return Promise.resolve(this.token.value);
    // The program answers a failed exchange as its own error record; the screens show an Error's text.
    this.exchange ??= this.deps.token().catch((error: unknown) => {
      throw error instanceof Error ? error : new Error(humanMessage(error, "Spotify token request failed"));
    }).then((t) => {
      this.token = { value: t.accessToken, expiresAt: this.now() + (t.expiresIn > 0 ? t.expiresIn : 3600) * 1000 };
      return t.accessToken;
    }).finally(() => {
      this.exchange = null;
    });
    return this.exchange;
  }

  private async get(path: string, failure: string): Promise<unknown> {
    const token = await this.accessToken();
    const answer = await this.deps.get(`${this.deps.base()}/v1/${path}`, { Authorization: `Bearer ${token}` });
    if (answer.status === 401 && this.token?.value === token) this.token = null;
    if (answer.status < 200 || answer.status > 299) throw new Error(`${failure} (${answer.status})`);
    return answer.json();
  }

  async search(query: string): Promise<MusicTrack[]> {
    const q = query.trim();
    if (!q) return [];
    const cached = this.searches.get(q);
    if (cached && this.now() - cached.at < SEARCH_CACHE_MS) return cached.tracks;
    const once = async () => {
      const value = await this.get(`search?q=${encodeURIComponent(q)}&type=track&limit=20`, "Spotify search request failed") as { tracks?: { items?: unknown[] } };
      return (value?.tracks?.items ?? []).map(trackFrom).filter((t): t is MusicTrack => t !== null);
    };
    let tracks: MusicTrack[];
    try {
      tracks = await once();
    } catch {
      tracks = await once();
    }
    for (const t of tracks) this.known.set(t.id, t);
    this.searches.set(q, { at: this.now(), tracks });
    return tracks;
  }

  /** Tracks by id, in batches, skipping those already known; a failed batch fails the lookup. */
  async tracks(ids: readonly string[]): Promise<MusicTrack[]> {
    const missing = [...new Set(ids)].filter((id) => !this.known.has(id));
    for (let i = 0; i < missing.length; i += TRACK_BATCH) {
      const batch = missing.slice(i, i + TRACK_BATCH);
      try {
        const value = await this.get(`tracks?ids=${batch.map(encodeURIComponent).join(",")}`, "Spotify tracks request failed") as { tracks?: unknown[] };
        for (const t of (value?.tracks ?? []).map(trackFrom)) if (t) this.known.set(t.id, t);
      } catch (error) {
        logger.warn("[spotify] failed to fetch track batch", error);
        throw error;
      }
    }
    return ids.map((id) => this.known.get(id)).filter((t): t is MusicTrack => t !== undefined);
  }
}
