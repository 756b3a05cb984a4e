import { CoalescedSignal } from "../lib/coalescedSignal";
import { logger } from "../state/logger";
import { mediaFiles, type MediaFiles, type MediaKind, type MediaRequest } from "./mediaFiles";
import type { MediaRow } from "./mediaRows";

// The local addresses of kept media by media key, for the screens: what is
// known, what is being fetched, and a notice to subscribers at most once per
// 16 ms however many keys changed.

const NOTIFY_MS = 16;
const MESSAGE_PREFIX = "msg:";

export interface LocalMedia {
  uri: string;
  kind: MediaKind;
}

/** The key under which the newest copy of a message's media is known. */
export const messageCopyKey = (messageId: string) => `${MESSAGE_PREFIX}${messageId}`;

export class MediaStore {
  private readonly known = new Map<string, LocalMedia>();
  private readonly pending = new Map<string, Promise<string | null>>();
  private readonly changes = new CoalescedSignal(NOTIFY_MS);
  // Bumped with every change, so that a screen reading a key sees it changed.
  private version = 0;

  constructor(private readonly files: () => MediaFiles = mediaFiles) {}

  subscribe = (listener: () => void): (() => void) => this.changes.subscribe(listener);

  revision = (): number => this.version;

  get(key: string): LocalMedia | null {
    return this.known.get(key) ?? null;
  }

  isPending(key: string): boolean {
    return this.pending.has(key);
  }

  publish(key: string, uri: string, kind: MediaKind): void {
    const before = this.known.get(key);
    if (before?.uri === uri && before.kind === kind) return;
    this.known.set(key, { uri, kind });
    this.changed();
  }

  forget(key: string): void {
    if (this.known.delete(key)) this.changed();
  }

  /** The key's address goes with its copy to the new key. */
  move(oldKey: string, newKey: string): void {
    const entry = this.known.get(oldKey);
    if (!entry) return;
    this.known.delete(oldKey);
    this.known.set(newKey, entry);
    this.changed();
  }

  /** A local copy for the request, fetched when there is none; one per key at a time. */
  ensure(request: MediaRequest): Promise<string | null> {
    const running = this.pending.get(request.key);
    if (running) return running;
    if (!request.key || !request.url || request.viewOnce) return Promise.resolve(null);
    const work = this.files().ensure(request).then((uri) => {
      if (uri) this.publish(request.key, uri, request.kind);
      return uri;
    }).finally(() => {
      this.pending.delete(request.key);
      this.changed();
    });
    this.pending.set(request.key, work);
    this.changed();
    return work;
  }

  /**
   * Publishes a copy the database already holds, never fetching one: for a
   * media key, or for "msg:" + message id, the message's newest copy.
   */
  load(key: string): Promise<string | null> {
    const known = this.known.get(key);
    if (known) return Promise.resolve(known.uri);
    const running = this.pending.get(key);
    if (running) return running;
    const files = this.files();
    const read: Promise<MediaRow | null> = key.startsWith(MESSAGE_PREFIX)
      ? files.rows.newestCopyOf(key.slice(MESSAGE_PREFIX.length))
      : files.rows.row(key);
    const work = read.then((row) => {
      const uri = row ? files.uriOf(row) : null;
      if (row && uri) this.publish(key, uri, row.kind);
      return uri;
    }, (error: unknown) => {
      logger.warn("[mediaStore] reading stored media failed", error);
      return null;
    }).finally(() => {
      this.pending.delete(key);
      this.changed();
    });
    this.pending.set(key, work);
    return work;
  }

  private changed(): void {
    this.version++;
    this.changes.notify();
  }
}

let shared: MediaStore | null = null;

export function mediaStore(): MediaStore {
  return (shared ??= new MediaStore());
}
