// The page's bridge to the native program (docs/bridge.md). In the shell it
// talks to the transport the shell injects; page tests install a transport of
// their own with setNativeTransport (or the global __TOVIX_FAKE_NATIVE__).

import { ShellBridge, type CallBody, type ChannelEndpoint, type NativeMessage, type ShellIpc } from "./shell";

export interface NativeTransport {
  // A raw body (Uint8Array, ArrayBuffer) reaches test transports as it is.
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __TOVIX_FAKE_NATIVE__?: NativeTransport;
    __TOVIX_IPC__?: ShellIpc;
    __TOVIX_BRIDGE__?: { receive(message: NativeMessage): void; invoke(cmd: string, args?: CallBody): Promise<unknown> };
  }
}

let transport: NativeTransport | null = null;
let shell: ShellBridge | null = null;

function pageWindow(): Window | undefined {
  return typeof window !== "undefined" ? window : undefined;
}

function shellBridge(): ShellBridge | null {
  const w = pageWindow();
  if (!w?.__TOVIX_IPC__) return null;
  if (!shell) {
    const bridge = new ShellBridge(w.__TOVIX_IPC__);
    Object.defineProperty(w, "__TOVIX_BRIDGE__", {
      // `invoke` serves the page's classic scripts (the engine notice), which run outside the bundle.
      value: Object.freeze({
        receive: (message: NativeMessage) => bridge.receive(message),
        invoke: (cmd: string, args?: CallBody) => invoke(cmd, args),
      }),
      configurable: false,
      writable: false,
    });
    shell = bridge;
  }
  return shell;
}

function testTransport(): NativeTransport | null {
  return transport ?? pageWindow()?.__TOVIX_FAKE_NATIVE__ ?? null;
}

export function setNativeTransport(next: NativeTransport | null): void {
  transport = next;
}

export function isShellPresent(): boolean {
  return testTransport() !== null || shellBridge() !== null;
}

let nextChannelId = 1;

export class Channel<T> implements ChannelEndpoint {
  readonly id = nextChannelId++;
  onmessage: (message: T) => void = () => {};

  deliver(message: unknown): void {
    this.onmessage(message as T);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function channelsIn(value: unknown, found: Channel<unknown>[] = [], seen = new Set<unknown>()): Channel<unknown>[] {
  if (value instanceof Channel) found.push(value);
  else if (value && typeof value === "object" && !seen.has(value) && !ArrayBuffer.isView(value) && !(value instanceof ArrayBuffer)) {
    seen.add(value);
    for (const item of Object.values(value)) channelsIn(item, found, seen);
  }
  return found;
}

export async function invoke<T>(cmd: string, args?: CallBody): Promise<T> {
  const test = testTransport();
  if (test) return (await test.invoke(cmd, args as Record<string, unknown> | undefined)) as T;
  const bridge = shellBridge();
  if (!bridge) throw `Command ${cmd} not found`;
  return (await bridge.invoke(cmd, args ?? {}, channelsIn(args))) as T;
}

export async function listen<T>(
  event: string,
  handler: (event: { event: string; payload: T }) => void,
): Promise<() => void> {
  const typed = handler as (event: { event: string; payload: unknown }) => void;
  const test = testTransport();
  if (test) return test.listen(event, typed);
  const bridge = shellBridge();
  if (!bridge) return () => {};
  return bridge.listen(event, typed);
}

// The core subscribes to native messages as soon as the page loads it, so
// events sent before the first call are not lost and the globals exist as
// soon as the bundle has run.
shellBridge();
