import { readJson, readKey, writeKey } from "../lib/storage";
import { createStore } from "../lib/store";

// Hashes of media the service marked explicit, collected from every answer.
// Registered media are blurred unless the member chose to see them.

export const NSFW_MEDIA_KEY = "qv-nsfw-media";
export const NSFW_SHOW_KEY = "qv-nsfw-show";
export const MAX_HASHES = 5_000;
const WALK_DEPTH = 12;
const PERSIST_DELAY_MS = 1_000;

export class ExplicitMediaRegistry {
  private hashes: Set<string>;
  private readonly version = createStore(0);
  private persistTimer: ReturnType<typeof setTimeout> | null = null;
  private show: boolean;

  constructor() {
    const stored = readJson<unknown>(NSFW_MEDIA_KEY, []);
    this.hashes = new Set(Array.isArray(stored) ? stored.filter((h): h is string => typeof h === "string") : []);
    this.show = readKey(NSFW_SHOW_KEY) === "1";
  }

  has(hash: string): boolean {
    return this.hashes.has(hash.toLowerCase());
  }

  mustBlur(hash: string): boolean {
    return !this.show && this.has(hash);
  }

  showFlag(): boolean {
    return this.show;
  }

  setShowFlag(show: boolean): void {
    this.show = show;
    writeKey(NSFW_SHOW_KEY, show ? "1" : "0");
    this.version.set(this.version.get() + 1);
  }

  subscribe(listener: () => void): () => void {
    return this.version.subscribe(listener);
  }

  /** Walks an answer and registers the explicit hashes it names. */
  scan(value: unknown): void {
    const found: string[] = [];
    const walk = (v: unknown, depth: number) => {
      if (depth > WALK_DEPTH || typeof v !== "object" || v === null) return;
      if (Array.isArray(v)) {
        for (const item of v) walk(item, depth + 1);
        return;
      }
      const o = v as Record<string, unknown>;
      if (o.explicit === true) {
        if (typeof o.hash === "string") found.push(o.hash);
        const video = o.video as Record<string, unknown> | undefined;
        if (video && typeof video.posterHash === "string") found.push(video.posterHash);
      }
      if (o.primaryExplicit === true && typeof o.primaryMediaHash === "string") found.push(o.primaryMediaHash);
      if (Array.isArray(o.nsfwMediaHashes)) {
        for (const h of o.nsfwMediaHashes) if (typeof h === "string") found.push(h);
      }
      for (const inner of Object.values(o)) walk(inner, depth + 1);
    };
    walk(value, 1);
    let added = false;
    for (const hash of found) {
      const lower = hash.toLowerCase();
      if (lower === "" || this.hashes.has(lower)) continue;
      this.hashes.add(lower);
      added = true;
    }
    if (!added) return;
    this.version.set(this.version.get() + 1);
    if (!this.persistTimer) this.persistTimer = setTimeout(() => this.persist(), PERSIST_DELAY_MS);
  }

  /** The URL with blur=1 when it shows a registered image that must be blurred. */
  blurUrl(url: string): string {
    if (!url.includes("/images/")) return url;
    const bare = url.split(/[?#]/)[0];
    const hash = bare.slice(bare.lastIndexOf("/") + 1);
    if (!hash || !this.mustBlur(hash) || /[?&]blur=1(&|#|$)/.test(url)) return url;
    const hashIndex = url.indexOf("#");
    const base = hashIndex >= 0 ? url.slice(0, hashIndex) : url;
    const fragment = hashIndex >= 0 ? url.slice(hashIndex) : "";
    return `${base}${base.includes("?") ? "&" : "?"}blur=1${fragment}`;
  }

  private persist(): void {
    this.persistTimer = null;
    const newest = [...this.hashes].slice(-MAX_HASHES);
    if (newest.length < this.hashes.size) this.hashes = new Set(newest);
    writeKey(NSFW_MEDIA_KEY, JSON.stringify(newest));
  }
}
