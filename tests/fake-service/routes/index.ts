// Every area of the service. A new area is one module with a register().

import type { Router } from '../router.ts';
import type { StreamRouter } from '../stream-router.ts';
import { register as accounts } from './accounts.ts';
import { register as albums } from './albums.ts';
import { register as auth } from './auth.ts';
import { register as calls } from './calls.ts';
import { register as chat } from './chat.ts';
import { register as codeHost } from './codehost.ts';
import { register as gifs } from './gifs.ts';
import { register as invites } from './invites.ts';
import { register as legal } from './legal.ts';
import { register as media, registerStreaming as mediaStreams } from './media.ts';
import { register as member } from './member.ts';
import { register as music } from './music.ts';
import { register as network } from './network.ts';
import { register as ota, registerStreaming as otaBundles } from './ota.ts';
import { register as outside } from './outside.ts';
import { register as profiles } from './profiles.ts';
import { register as provider } from './provider.ts';
import { register as rightNow } from './rightnow.ts';
import { register as self } from './self.ts';
import { register as safety } from './safety.ts';
import { register as status } from './status.ts';
import { register as translation } from './translation.ts';
import { register as tiles } from './tiles.ts';
import { register as uploads } from './uploads.ts';

export function registerAll(router: Router): void {
  status(router);
  auth(router);
  media(router);
  accounts(router);
  legal(router);
  provider(router);
  profiles(router);
  safety(router);
  network(router);
  member(router);
  self(router);
  invites(router);
  rightNow(router);
  chat(router);
  calls(router);
  translation(router);
  gifs(router);
  music(router);
  albums(router);
  ota(router);
  outside(router);
  codeHost(router);
  tiles(router);
}

// The routes that read their bodies as they arrive.
export function registerStreaming(routes: StreamRouter): void {
  uploads(routes);
  mediaStreams(routes);
  otaBundles(routes);
}
