// Every area of the service. A new area is one module with a register().

import type { Router } from '../router.ts';
import type { StreamRouter } from '../stream-router.ts';
import { register as accounts } from './accounts.ts';
import { register as auth } from './auth.ts';
import { register as media } from './media.ts';
import { register as provider } from './provider.ts';
import { register as status } from './status.ts';
import { register as uploads } from './uploads.ts';

export function registerAll(router: Router): void {
  status(router);
  auth(router);
  media(router);
  accounts(router);
  provider(router);
}

// The routes that read their bodies as they arrive.
export function registerStreaming(routes: StreamRouter): void {
  uploads(routes);
}
