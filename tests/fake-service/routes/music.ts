// The music service a test build reaches here: the client-credentials token
// exchange (only the fake installation's credentials pass), track search and
// tracks by id over a small catalogue, each answering 401 to an unknown
// token. A seed of `music` scripts it: { expiresIn, tokenStatus }.

import { json, type RequestContext, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';

export const MUSIC_CLIENT = { id: '0123456789abcdef0123456789abcdef', secret: 'fedcba9876543210fedcba9876543210' };

const TRACKS = [
  { id: 'trk-dancing-queen', name: 'Dancing Queen', artists: ['ABBA'], album: 'Arrival' },
  { id: 'trk-i-feel-love', name: 'I Feel Love', artists: ['Donna Summer'], album: 'I Remember Yesterday' },
  { id: 'trk-smalltown-boy', name: 'Smalltown Boy', artists: ['Bronski Beat'], album: 'The Age of Consent' },
  { id: 'trk-freedom', name: 'Freedom! \'90', artists: ['George Michael'], album: 'Listen Without Prejudice' },
  { id: 'trk-dancing-on-my-own', name: 'Dancing On My Own', artists: ['Robyn'], album: 'Body Talk' },
];

interface MusicData {
  expiresIn: number;
  tokenStatus: number;
  tokens: string[];
  next: number;
}

function music(data: ServiceData): MusicData {
  const seeded = (data.music ?? {}) as Partial<MusicData>;
  if (!seeded.tokens) data.music = { expiresIn: 3600, tokenStatus: 200, next: 1, ...seeded, tokens: [] };
  return data.music as MusicData;
}

function trackRecord(ctx: RequestContext, track: (typeof TRACKS)[number]) {
  return {
    id: track.id, name: track.name, artists: track.artists.map((name) => ({ name })),
    album: { name: track.album, images: [{ url: `${ctx.origin}/_outside/music-images/${track.id}-640.jpg` }, { url: `${ctx.origin}/_outside/music-images/${track.id}-64.jpg` }] },
    preview_url: null, external_urls: { spotify: `https://music.example.test/track/${track.id}` },
  };
}

function authorised(ctx: RequestContext): boolean {
  const token = /^Bearer (.+)$/.exec(ctx.header('authorization') ?? '')?.[1];
  return token !== undefined && music(ctx.state.data).tokens.includes(token);
}

export function register(router: Router): void {
  router.on('POST', '/_outside/music-accounts/api/token', (ctx) => {
    const data = music(ctx.state.data);
    const expected = `Basic ${Buffer.from(`${MUSIC_CLIENT.id}:${MUSIC_CLIENT.secret}`).toString('base64')}`;
    if (ctx.header('authorization') !== expected || ctx.body.toString() !== 'grant_type=client_credentials') {
      return json(401, { error: 'invalid_client' });
    }
    if (data.tokenStatus !== 200) return json(data.tokenStatus, { error: 'server_error' });
    const token = `music-token-${data.next++}`;
    data.tokens.push(token);
    return json(200, { access_token: token, token_type: 'Bearer', expires_in: data.expiresIn });
  });

  router.on('GET', '/_outside/music/v1/search', (ctx) => {
    if (!authorised(ctx)) return json(401, { error: { status: 401, message: 'The access token expired' } });
    const query = (ctx.query.get('q') ?? '').trim().toLowerCase();
    const limit = Number(ctx.query.get('limit') ?? 20);
    const found = TRACKS.filter((t) => `${t.name} ${t.artists.join(' ')}`.toLowerCase().includes(query)).slice(0, limit);
    return json(200, { tracks: { items: found.map((t) => trackRecord(ctx, t)), total: found.length } });
  });

  router.on('GET', '/_outside/music/v1/tracks', (ctx) => {
    if (!authorised(ctx)) return json(401, { error: { status: 401, message: 'The access token expired' } });
    const ids = (ctx.query.get('ids') ?? '').split(',').filter(Boolean);
    if (ids.length > 50) return json(400, { error: { status: 400, message: 'Too many ids requested' } });
    return json(200, { tracks: ids.map((id) => TRACKS.find((t) => t.id === id)).map((t) => (t ? trackRecord(ctx, t) : null)) });
  });
}
