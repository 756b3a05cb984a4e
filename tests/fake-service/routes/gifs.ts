// The GIF service a test build reaches here: trending and search lists over
// a few items whose pictures this service also serves (tiny real GIFs),
// one of them with only the "fixed_height" rendition. Only the fake's own
// installation key is accepted.

import { json, type Answer, type RequestContext, type Router } from '../router.ts';

export const GIF_API_KEY = 'FakeGifKey0123456789abcdefghijkl';

// A 1x1 GIF, in a colour per item.
function tinyGif(r: number, g: number, b: number): Buffer {
  return Buffer.from([
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, r, g, b, 0x00, 0x00, 0x00,
    0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
    0x02, 0x02, 0x44, 0x01, 0x00, 0x3b,
  ]);
}

const ITEMS = [
  { id: 'gif-party', title: 'party', colour: [255, 0, 128], full: true },
  { id: 'gif-wave', title: 'wave hello', colour: [0, 128, 255], full: true },
  { id: 'gif-wink', title: "don't wink!", colour: [0, 200, 80], full: false },
];

function itemOf(origin: string, item: (typeof ITEMS)[number]) {
  const at = (name: string) => `${origin}/_outside/gif-media/${item.id}/${name}.gif`;
  const fixedHeight = { url: at('fixed_height'), width: '200', height: '200', webp: item.full ? at('fixed_height_webp') : undefined };
  if (!item.full) return { id: item.id, title: item.title, images: { fixed_height: { url: at('fixed_height'), width: '200', height: '200' } } };
  return {
    id: item.id, title: item.title,
    images: {
      original: { url: at('original'), width: '480', height: '270' }, original_still: { url: at('original_still') },
      fixed_height: fixedHeight, fixed_height_small: { url: at('fixed_height_small') }, fixed_height_still: { url: at('fixed_height_still') },
    },
  };
}

function listed(ctx: RequestContext, items: typeof ITEMS): Answer {
  if (ctx.query.get('api_key') !== GIF_API_KEY) return json(401, { message: 'Invalid authentication credentials' });
  return json(200, { data: items.map((item) => itemOf(ctx.origin, item)), pagination: { count: items.length, offset: 0 } });
}

export function register(router: Router): void {
  router.on('GET', '/_outside/gifs/v1/gifs/trending', (ctx) => listed(ctx, ITEMS));
  router.on('GET', '/_outside/gifs/v1/gifs/search', (ctx) => {
    const query = (ctx.query.get('q') ?? '').trim().toLowerCase();
    return listed(ctx, ITEMS.filter((item) => item.title.includes(query)));
  });
  router.on('GET', '/_outside/gif-media/:id/:name', (_ctx, { id }) => {
    const item = ITEMS.find((i) => i.id === id);
    if (!item) return json(404, { message: 'Not found' });
    const [r, g, b] = item.colour;
    return { status: 200, headers: { 'content-type': 'image/gif', 'cache-control': 'max-age=3600' }, body: tinyGif(r, g, b) };
  });
}
