// Liveness and the public configuration (the one route a client may read
// without a session).

import { json, type Router } from '../router.ts';

export function register(router: Router): void {
  router.on('GET', '/status', () => json(200, { status: 'ok' }));
  router.on('GET', '/api/v1/config', (ctx) => json(200, ctx.state.data.publicConfig));
}
