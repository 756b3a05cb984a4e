// The WebSocket endpoint at /api/v1/ws: keeps the open connections and what
// they sent, and lets tests push frames to them. Later areas hook their
// protocol in through onMessage.

import type { IncomingMessage } from 'node:http';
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
}

type MessageHook = (connection: WsConnection, frame: WsFrame) => void;

export class WsHub {
  readonly server = new WebSocketServer({ noServer: true, perMessageDeflate: false });
  private m_connections = new Set<WsConnection>();
  private m_hooks: MessageHook[] = [];
  private m_waiters: ((connection: WsConnection) => void)[] = [];

  accept(connection: WsConnection): void {
    this.m_connections.add(connection);
    connection.socket.on('message', (data, binary) => {
      const frame: WsFrame = { time: Date.now(), data: toBuffer(data), binary };
      connection.frames.push(frame);
      for (const hook of this.m_hooks) hook(connection, frame);
    });
    connection.socket.on('close', () => this.m_connections.delete(connection));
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
