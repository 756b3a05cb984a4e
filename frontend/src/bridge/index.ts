// Temporary stand-in for the native bridge core. It has the same interface as
// the real one and talks to a transport that tests install (in-process, or in
// the page through the global below) until the shell's own core replaces it.

export interface NativeTransport {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __TOVIX_FAKE_NATIVE__?: NativeTransport;
  }
}

let transport: NativeTransport | null = null;

function current(): NativeTransport | null {
  if (transport) return transport;
  return typeof window !== "undefined" ? (window.__TOVIX_FAKE_NATIVE__ ?? null) : null;
}

export function setNativeTransport(next: NativeTransport | null): void {
  transport = next;
}

export function isShellPresent(): boolean {
  return current() !== null;
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const t = current();
  if (!t) throw new Error(`Command ${cmd} not found`);
  return (await t.invoke(cmd, args)) as T;
}

let nextChannelId = 1;

export class Channel<T> {
  readonly id = nextChannelId++;
  onmessage: (message: T) => void = () => {};
}

export async function listen<T>(
  event: string,
  handler: (event: { event: string; payload: T }) => void,
): Promise<() => void> {
  const t = current();
  if (!t) return () => {};
  return t.listen(event, handler as (event: { event: string; payload: unknown }) => void);
}
