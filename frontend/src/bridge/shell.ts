// The page side of the shell's bridge, as docs/bridge.md describes it: calls
// go out through the transport the shell injects (window.__TOVIX_IPC__),
// answers, channel messages and events come back through
// window.__TOVIX_BRIDGE__.receive.

export interface ShellIpc {
  post(message: Record<string, unknown>): void;
}

export type NativeMessage =
  | { kind: "ok"; id: number; value: unknown }
  | { kind: "bytes"; id: number; base64: string }
  | { kind: "bytes"; id: number; url: string }
  | { kind: "error"; id: number; error: unknown }
  | { kind: "channel"; channel: number; index: number; message: unknown }
  | { kind: "event"; event: string; payload: unknown };

type EventHandler = (event: { event: string; payload: unknown }) => void;

interface PendingCall {
  cmd: string;
  channels: number[];
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export interface ChannelEndpoint {
  readonly id: number;
  deliver(message: unknown): void;
}

interface ChannelState {
  endpoint: ChannelEndpoint;
  next: number;
  early: Map<number, unknown>;
  // Calls still waiting for their answer that carry this channel.
  calls: number;
}

export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function encodeBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// Takes a large byte answer from its one-shot pick-up URL.
export type FetchBytes = (url: string) => Promise<Uint8Array>;

async function fetchBytes(url: string): Promise<Uint8Array> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`pick-up answered ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

export type CallBody = Record<string, unknown> | Uint8Array | ArrayBuffer;

export class ShellBridge {
  private nextId = 1;
  private readonly pending = new Map<number, PendingCall>();
  private readonly channels = new Map<number, ChannelState>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor(
    private readonly ipc: ShellIpc,
    private readonly pickUp: FetchBytes = fetchBytes,
  ) {}

  invoke(cmd: string, args: CallBody = {}, channels: ChannelEndpoint[] = []): Promise<unknown> {
    const ids = [...new Set(channels.map((endpoint) => endpoint.id))];
    for (const endpoint of channels) {
      if (!this.channels.has(endpoint.id)) this.channels.set(endpoint.id, { endpoint, next: 0, early: new Map(), calls: 0 });
    }
    for (const channel of ids) this.channels.get(channel)!.calls++;
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { cmd, channels: ids, resolve, reject });
      try {
        if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
          // A raw body: the handler receives these bytes.
          this.ipc.post({ id, cmd, bytes: encodeBase64(args instanceof Uint8Array ? args : new Uint8Array(args)) });
        } else {
          // JSON round trip: Channel objects become "__CHANNEL__:N" via toJSON.
          this.ipc.post({ id, cmd, args: JSON.parse(JSON.stringify(args)) });
        }
      } catch (error) {
        this.settle(id);
        reject(error);
      }
    });
  }

  listen(event: string, handler: EventHandler): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const own = (e: { event: string; payload: unknown }) => handler(e);
    set.add(own);
    return () => {
      set.delete(own);
    };
  }

  // Ends a call. A channel serves the calls that carry it, so it is forgotten
  // once none of them is waiting; otherwise every upload would leave one behind.
  private settle(id: number): PendingCall | undefined {
    const call = this.pending.get(id);
    if (!call) return undefined;
    this.pending.delete(id);
    for (const channel of call.channels) {
      const state = this.channels.get(channel);
      if (state && --state.calls === 0) this.channels.delete(channel);
    }
    return call;
  }

  receive(message: NativeMessage): void {
    switch (message.kind) {
      case "ok":
      case "bytes":
      case "error": {
        const call = this.settle(message.id);
        if (!call) return;
        if (message.kind === "ok") call.resolve(message.value);
        else if (message.kind === "bytes" && "base64" in message) call.resolve(decodeBase64(message.base64));
        else if (message.kind === "bytes") {
          this.pickUp(message.url).then(call.resolve, () =>
            call.reject(`Command ${call.cmd} answer could not be fetched`),
          );
        }
        else call.reject(message.error);
        return;
      }
      case "channel": {
        const state = this.channels.get(message.channel);
        if (!state || message.index < state.next) return;
        state.early.set(message.index, message.message);
        while (state.early.has(state.next)) {
          const next = state.early.get(state.next);
          state.early.delete(state.next);
          state.next++;
          state.endpoint.deliver(next);
        }
        return;
      }
      case "event": {
        for (const handler of [...(this.listeners.get(message.event) ?? [])]) {
          handler({ event: message.event, payload: message.payload });
        }
        return;
      }
    }
  }
}
