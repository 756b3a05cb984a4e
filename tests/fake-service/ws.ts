// The WebSocket endpoint at /api/v1/ws: keeps the open connections and what
// they sent, and lets tests push frames to them. Later areas hook their
// protocol in through onMessage.

import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocket, WebSocketServer } from 'ws';

export const WS_PATH = '/api/v1/ws';

export interface WsFrame {
  time: number;
  data: Buffer;
  binary: boolean;
}

export interface WsConnection {
  socket: WebSocket;
  request: IncomingMessage;
  frames: WsFrame[];
  // Payloads of the pongs the client sent.
  pongs?: Buffer[];
  // Reading stopped under the stallReading behaviour.
  stalled?: boolean;
  // The signed-in profile the upgrade's bearer token names, if any.
  profileId?: string;
}

// How the endpoint treats the connections that open from now on.
export interface WsBehaviour {
  // Close (1000) at once after the handshake.
  closeAfterHandshake: boolean;
  // Answer no ping: the client sees nothing at all.
  silent: boolean;
  // Stop reading the socket at the first bytes the client sends, until the
  // behaviour is set again without it: the client's sends back up as
  // towards a peer that hangs.
  stallReading: boolean;
}

const defaultBehaviour: WsBehaviour = { closeAfterHandshake: false, silent: false, stallReading: false };

type MessageHook = (connection: WsConnection, frame: WsFrame) => void;

export class WsHub {
  // Pongs are sent by hand so that a silent endpoint can leave them out.
  readonly server = new WebSocketServer({ noServer: true, perMessageDeflate: false, autoPong: false });
  behaviour: WsBehaviour = { ...defaultBehaviour };
  private m_connections = new Set<WsConnection>();
  private m_hooks: MessageHook[] = [];
  private m_waiters: ((connection: WsConnection) => void)[] = [];

  // `stream` is the upgraded socket under connection.socket.
  accept(connection: WsConnection, stream?: Duplex): void {
    this.m_connections.add(connection);
    connection.socket.on('message', (data, binary) => {
      const frame: WsFrame = { time: Date.now(), data: toBuffer(data), binary };
      connection.frames.push(frame);
      for (const hook of this.m_hooks) hook(connection, frame);
    });
    connection.socket.on('close', () => this.m_connections.delete(connection));
    connection.pongs = [];
    connection.socket.on('ping', (data) => { if (!this.behaviour.silent) connection.socket.pong(data); });
    connection.socket.on('pong', (data) => connection.pongs?.push(toBuffer(data)));
    if (this.behaviour.stallReading && stream) {
      stream.once('data', () => {
        connection.stalled = true;
        connection.socket.pause();
      });
    }
    if (this.behaviour.closeAfterHandshake) connection.socket.close(1000, 'closing after the handshake');
    const waiters = this.m_waiters;
    this.m_waiters = [];
    for (const resolve of waiters) resolve(connection);
  }

  connections(): WsConnection[] {
    return [...this.m_connections];
  }

  // Resolves with the first open connection, or the next one to open.
  nextConnection(): Promise<WsConnection> {
    const open = this.connections()[0];
    if (open) return Promise.resolve(open);
    return new Promise((resolve) => this.m_waiters.push(resolve));
  }

  onMessage(hook: MessageHook): void {
    this.m_hooks.push(hook);
  }

  // Sends to the open connections of one profile; answers how many got it.
  sendTo(profileId: string, data: string): number {
    let sent = 0;
    for (const { socket, profileId: owner } of this.m_connections) {
      if (owner !== profileId || socket.readyState !== WebSocket.OPEN) continue;
      socket.send(data);
      sent++;
    }
    return sent;
  }

  // Sends to every open connection; answers how many got it.
  broadcast(data: string | Buffer): number {
    let sent = 0;
    for (const { socket } of this.m_connections) {
      if (socket.readyState !== WebSocket.OPEN) continue;
      socket.send(data);
      sent++;
    }
    return sent;
  }

  // Control actions under /_control/ws/ beyond "send": answers the reply
  // body, or undefined for an unknown action.
  control(action: string, body: Record<string, unknown>): unknown {
    switch (action) {
      case 'POST ws/behaviour':
        this.behaviour = { ...defaultBehaviour, ...(body as Partial<WsBehaviour>) };
        if (!this.behaviour.stallReading) {
          for (const connection of this.m_connections) {
            if (!connection.stalled) continue;
            connection.stalled = false;
            connection.socket.resume();
          }
        }
        return { behaviour: this.behaviour };
      case 'POST ws/ping': {
        const payload = Buffer.from(String(body.text ?? ''), 'utf8');
        let sent = 0;
        for (const { socket } of this.m_connections) {
          if (socket.readyState !== WebSocket.OPEN) continue;
          socket.ping(payload);
          sent++;
        }
        return { sent };
      }
      // `count` messages {"type": type, "seq": i} in one go.
      case 'POST ws/burst': {
        const count = Number(body.count ?? 1);
        const type = String(body.type ?? 'burst');
        for (let i = 0; i < count; i++) this.broadcast(JSON.stringify({ seq: i, type }));
        return { sent: count };
      }
      case 'GET ws/frames':
        return {
          connections: this.connections().map((connection) => ({
            profileId: connection.profileId ?? null,
            frames: connection.frames.map((frame) => ({ binary: frame.binary, text: frame.data.toString('utf8') })),
            pongs: (connection.pongs ?? []).map((pong) => pong.toString('utf8')),
            stalled: Boolean(connection.stalled),
          })),
        };
      case 'POST ws/close':
        this.closeAll(Number(body.code ?? 1000), String(body.reason ?? 'closed by the test'));
        return { closed: true };
      default:
        return undefined;
    }
  }

  closeAll(code = 1001, reason = 'service going away'): void {
    for (const { socket } of this.m_connections) socket.close(code, reason);
  }

  terminateAll(): void {
    for (const { socket } of this.m_connections) socket.terminate();
    this.m_connections.clear();
  }
}

function toBuffer(data: WebSocket.RawData): Buffer {
  if (Buffer.isBuffer(data)) return data;
  if (Array.isArray(data)) return Buffer.concat(data);
  return Buffer.from(data);
}
