// Video calls as the service sets them up: a call channel, a room address
// and short-lived room tokens. A seed of `calls` scripts the answers:
//   { startResult, maxSeconds, renewResult, remainingSeconds, roomUrl }
// (defaults: "SUCCESS", 900, "SUCCESS", 3600, the fake's own wss room).
// The room itself is not served: the client on this platform stops before
// joining it.

import { ProblemError, json, type RequestContext, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import { bearerProfile } from './auth-data.ts';

interface CallsData {
  startResult: string;
  maxSeconds: number;
  renewResult: string;
  remainingSeconds: number;
  roomUrl: string | null;
  nextCall: number;
  nextToken: number;
  // Channel id → the two profiles and who has joined.
  channels: Record<string, { caller: string; callee: string; joined: string[]; left: string[] }>;
}

function calls(data: ServiceData): CallsData {
  const seeded = (data.calls ?? {}) as Partial<CallsData>;
  if (!seeded.channels) {
    data.calls = {
      startResult: 'SUCCESS', maxSeconds: 900, renewResult: 'SUCCESS', remainingSeconds: 3600, roomUrl: null,
      nextCall: 1, nextToken: 1, channels: {}, ...seeded,
    };
  }
  return data.calls as CallsData;
}

const roomUrl = (ctx: RequestContext, data: CallsData) => data.roomUrl ?? `${ctx.origin.replace(/^https:/, 'wss:')}/_outside/room`;
const token = (data: CallsData, profile: string, channel: string) => `room-token-${channel}-${profile}-${data.nextToken++}`;

export function register(router: Router): void {
  router.on('POST', '/api/v1/calls', (ctx) => {
    const self = bearerProfile(ctx);
    const data = calls(ctx.state.data);
    const { profileId } = ctx.json<{ profileId?: unknown }>() ?? {};
    if (typeof profileId !== 'string' || !/^\d{1,19}$/.test(profileId)) throw new ProblemError(400, 'invalid_profile', 'A profile id is needed');
    if (data.startResult !== 'SUCCESS') return json(200, { result: data.startResult });
    const channelId = `call-${data.nextCall++}`;
    data.channels[channelId] = { caller: self, callee: profileId, joined: [self], left: [] };
    ctx.ws.sendTo(profileId, JSON.stringify({ type: 'call.incoming', data: { channelId, senderId: self } }));
    return json(200, { result: 'SUCCESS', channelId, token: token(data, self, channelId), maxSeconds: data.maxSeconds, url: roomUrl(ctx, data) });
  });

  const channelOf = (ctx: RequestContext, channelId: string, self: string) => {
    const channel = calls(ctx.state.data).channels[channelId];
    if (!channel || (channel.caller !== self && channel.callee !== self)) throw new ProblemError(404, 'call_not_found', 'No such call');
    return channel;
  };

  router.on('PUT', '/api/v1/calls/:channelId/participation', (ctx, { channelId }) => {
    const self = bearerProfile(ctx);
    const channel = channelOf(ctx, channelId, self);
    const data = calls(ctx.state.data);
    channel.joined = [...new Set([...channel.joined, self])];
    return json(200, { token: token(data, self, channelId), url: roomUrl(ctx, data) });
  });

  router.on('DELETE', '/api/v1/calls/:channelId/participation', (ctx, { channelId }) => {
    const self = bearerProfile(ctx);
    const channel = channelOf(ctx, channelId, self);
    channel.left = [...new Set([...channel.left, self])];
    return { status: 204 };
  });

  router.on('POST', '/api/v1/me/calls/token', (ctx) => {
    const self = bearerProfile(ctx);
    const data = calls(ctx.state.data);
    if (data.renewResult !== 'SUCCESS') return json(200, { result: data.renewResult });
    return json(200, { result: 'SUCCESS', token: token(data, self, 'renewed'), maxSeconds: data.maxSeconds });
  });

  router.on('GET', '/api/v1/me/calls/allowance', (ctx) => {
    bearerProfile(ctx);
    return json(200, { remainingSeconds: calls(ctx.state.data).remainingSeconds });
  });
}
