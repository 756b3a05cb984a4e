import type { OwnMirrorStore, RestoredAlbum } from "../data/ownMirrorStore";
import { isGone } from "../lib/errors";
import { ATTACHMENT_LIMIT } from "../lib/media/constants";
import { logger } from "./logger";

// After a backup import the restored rows go back to the service slowly, one
// call at a time with a pause before each, so a restore never looks like a
// burst to the service. Blocked profiles and favourites start with every
// profile start; the profile details and photos wait for the member's
// decision (the restored-profile prompt). Drawer items and own albums go
// back in a chain of their own, each item uploaded again from its local copy.
// Each task keeps its rows until it used or discarded them, so a paused or
// failed task resumes at the next start.

export const RESTORE_TASK_IDS = ["profile_details", "profile_photos", "blocked_profiles", "favorites", "drawer_media", "own_albums"] as const;
export type RestoreTaskId = (typeof RESTORE_TASK_IDS)[number];

export type RestoreTaskState = "running" | "queued" | "waiting_decision" | "paused" | "failed" | "done";

export interface RestoreTask {
  id: RestoreTaskId;
  state: RestoreTaskState;
  done: number;
  /** Running: the run's total; otherwise the items left. */
  total: number;
}

interface TaskRecord {
  dbFile: string;
  state: RestoreTaskState;
  done: number;
  total: number;
}

export const FAILURES_BEFORE_PAUSE = 3;
/** Waits before each step: a base and a random spread on top. */
export const PACING: Record<"blocked_profiles" | "favorites" | "profile_photos" | "media", [number, number]> = {
  blocked_profiles: [3000, 2000],
  favorites: [3000, 2000],
  profile_photos: [6000, 4000],
  media: [8000, 4000],
};

export interface CurrentFavorite {
  profileId: string;
  note: string | null;
  phoneNumber: string | null;
}

export interface RestoreService {
  blockedIds(): Promise<string[]>;
  block(id: string): Promise<void>;
  favorites(): Promise<CurrentFavorite[]>;
  addFavorite(id: string): Promise<void>;
  setFavoriteNote(id: string, note: string, phoneNumber: string): Promise<void>;
}

/** What the drawer and album tasks send; photos are sanitised on the way. */
export interface RestoreMediaService {
  /** A drawer item uploaded (a video as a chat video, a photo as chat media) and added to the drawer; answers its media id. */
  uploadDrawerItem(file: File): Promise<string>;
  ownAlbumIds(): Promise<string[]>;
  createAlbum(name: string): Promise<string>;
  /** An album item uploaded without announcing it. */
  uploadAlbumItem(albumId: string, file: File): Promise<void>;
  /** The bytes of a file in the profile's media folder; null when it is gone. */
  readFile(name: string): Promise<Uint8Array | null>;
}

export interface RestoreDeps {
  store: OwnMirrorStore;
  service: RestoreService;
  media: RestoreMediaService;
  /** The profile database the rows belong to. */
  dbFile(): string;
  /** Records the block list once the blocks are back. */
  recordBlockList(isCurrent: () => boolean): Promise<unknown>;
  sleep(ms: number): Promise<void>;
  random(): number;
}

interface Run {
  ownId: string;
  isCurrent(): boolean;
}

type StepOutcome = "done" | "gone";
type RunOutcome = "done" | "paused" | "stopped" | "none";

function waitingState(id: RestoreTaskId): RestoreTaskState {
  return id === "profile_details" || id === "profile_photos" ? "waiting_decision" : "queued";
}

const isVideoType = (type: string) => type.startsWith("video/");

/** A restored file to upload again: named by its kind and number, typed as stored. */
function restoredFile(bytes: Uint8Array, stem: string, type: string): File {
  const subtype = type.split("/")[1]?.split(";")[0] || "bin";
  return new File([bytes as BlobPart], `${stem}.${subtype}`, { type, lastModified: Date.now() });
}

export class RestoreTasks {
  private readonly records = new Map<RestoreTaskId, TaskRecord>();
  private readonly stops = new Map<RestoreTaskId, number>();
  private readonly listeners = new Set<() => void>();
  private chain: Promise<void> | null = null;
  private mediaChain: Promise<void> | null = null;

  constructor(private readonly deps: RestoreDeps) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }

  /** Records what a task last reported, for the database it works on. */
  report(id: RestoreTaskId, state: RestoreTaskState, done = 0, total = 0): void {
    this.records.set(id, { dbFile: this.deps.dbFile(), state, done, total });
    this.changed();
  }

  private record(id: RestoreTaskId): TaskRecord | null {
    const record = this.records.get(id);
    return record && record.dbFile === this.deps.dbFile() ? record : null;
  }

  /** Restored items left per task. */
  async itemsLeft(): Promise<Record<RestoreTaskId, number>> {
    const { store } = this.deps;
    const [details, photos, blocked, favorites, drawer, albums] = await Promise.all([
      store.restoredDetails(), store.restoredPhotos(), store.restoredBlockedIds(), store.restoredFavorites(),
      store.restoredDrawerCount(), store.restoredAlbumCount(),
    ]);
    return {
      profile_details: details ? 1 : 0,
      profile_photos: photos.length,
      blocked_profiles: blocked.length,
      favorites: favorites.length,
      drawer_media: drawer,
      own_albums: albums,
    };
  }

  /** The task list in its fixed order; tasks with nothing to show are left out. */
  async status(): Promise<RestoreTask[]> {
    const left = await this.itemsLeft();
    const list: RestoreTask[] = [];
    for (const id of RESTORE_TASK_IDS) {
      const record = this.record(id);
      if (record?.state === "running") list.push({ id, state: "running", done: record.done, total: record.total });
      else if (left[id] > 0) {
        const kept = record && (record.state === "paused" || record.state === "failed") ? record.state : null;
        list.push({ id, state: kept ?? waitingState(id), done: 0, total: left[id] });
      } else if (record?.state === "done") list.push({ id, state: "done", done: record.done, total: record.total });
    }
    return list;
  }

  /**
   * The automatic tasks of a profile start: blocked profiles, the block-list
   * recording, then favourites; beside them drawer media, then own albums.
   * One run of each chain at a time: a second start while one runs joins it.
   */
  startAutomatic(run: Run): Promise<void> {
    return Promise.all([this.startPeople(run), this.startMedia(run)]).then(() => undefined);
  }

  private startMedia(run: Run): Promise<void> {
    if (!this.mediaChain) {
      this.mediaChain = (async () => {
        try {
          if ((await this.restoreDrawer(run)) !== "stopped") await this.restoreAlbums(run);
        } catch (error) {
          logger.warn("[backupRestore] restore tasks failed", error);
        } finally {
          this.mediaChain = null;
        }
      })();
    }
    return this.mediaChain;
  }

  private startPeople(run: Run): Promise<void> {
    if (!this.chain) {
      this.chain = (async () => {
        try {
          const blocked = await this.restoreBlocked(run);
          if (blocked !== "stopped" && run.isCurrent()) await this.deps.recordBlockList(run.isCurrent);
          await this.restoreFavorites(run);
        } catch (error) {
          logger.warn("[backupRestore] restore tasks failed", error);
        } finally {
          this.chain = null;
        }
      })();
    }
    return this.chain;
  }

  /** Stops a task for good: its restored rows are discarded and its record cleared. */
  async stop(id: RestoreTaskId): Promise<void> {
    this.stops.set(id, (this.stops.get(id) ?? 0) + 1);
    const { store } = this.deps;
    switch (id) {
      case "profile_details": await store.clearRestoredDetails(); break;
      case "profile_photos": await store.clearRestoredPhotos(); break;
      case "blocked_profiles": await store.deleteRestoredBlocked(await store.restoredBlockedIds()); break;
      case "favorites": await store.deleteRestoredFavorites((await store.restoredFavorites()).map((f) => f.profileId)); break;
      case "drawer_media": await store.clearRestoredDrawer(); break;
      case "own_albums": await store.clearRestoredAlbums(); break;
    }
    this.records.delete(id);
    this.changed();
  }

  private stillWanted(id: RestoreTaskId, run: Run, stopsAtStart: number): boolean {
    return run.isCurrent() && (this.stops.get(id) ?? 0) === stopsAtStart;
  }

  private wait([base, spread]: [number, number]): Promise<void> {
    return this.deps.sleep(base + Math.floor(this.deps.random() * spread));
  }

  /**
   * Works off a queue one item at a time with a paced wait before each: a
   * done or gone item leaves the queue, a failed one goes to its end, and
   * the third failure in a row pauses the task until the next start.
   */
  private async paced<T>(
    id: "blocked_profiles" | "favorites", run: Run, items: T[],
    step: (item: T) => Promise<StepOutcome>, remove: (item: T) => Promise<void>, label: (item: T) => string,
    messages: { gone: string; failed: string; stopping: string },
  ): Promise<"done" | "paused" | "stopped"> {
    const stopsAtStart = this.stops.get(id) ?? 0;
    const queue = [...items];
    const total = queue.length;
    let done = 0;
    let failures = 0;
    this.report(id, "running", done, total);
    while (queue.length > 0) {
      await this.wait(PACING[id]);
      if (!this.stillWanted(id, run, stopsAtStart)) return this.ended(id);
      const item = queue.shift() as T;
      try {
        if ((await step(item)) === "gone") logger.info(messages.gone, { profileId: label(item) });
        if (!this.stillWanted(id, run, stopsAtStart)) return this.ended(id);
        await remove(item);
        done++;
        failures = 0;
        this.report(id, "running", done, total);
      } catch (error) {
        if (!this.stillWanted(id, run, stopsAtStart)) return this.ended(id);
        if (isGone(error)) {
          logger.info(messages.gone, { profileId: label(item) });
          await remove(item);
          done++;
          this.report(id, "running", done, total);
          continue;
        }
        logger.warn(messages.failed, { profileId: label(item), error });
        queue.push(item);
        failures++;
        if (failures >= FAILURES_BEFORE_PAUSE) {
          logger.warn(messages.stopping);
          this.report(id, "paused", done, total);
          return "paused";
        }
      }
    }
    this.report(id, "done", done, total);
    return "done";
  }

  private ended(id: RestoreTaskId): "stopped" {
    this.records.delete(id);
    this.changed();
    return "stopped";
  }

  /** Blocked profiles ("ownBlocklist"). */
  async restoreBlocked(run: Run): Promise<"done" | "paused" | "stopped" | "none"> {
    const { store, service } = this.deps;
    const restored = await store.restoredBlockedIds();
    if (restored.length === 0) return "none";
    const already = new Set(await service.blockedIds());
    const skip = restored.filter((id) => id === run.ownId || already.has(id));
    await store.deleteRestoredBlocked(skip);
    const queue = restored.filter((id) => !skip.includes(id));
    if (queue.length === 0) return "none";
    logger.info("[ownBlocklist] restoring blocked profiles", { count: queue.length });
    return this.paced("blocked_profiles", run, queue,
      async (profileId) => {
        await service.block(profileId);
        return "done";
      },
      (profileId) => store.deleteRestoredBlocked([profileId]), (profileId) => profileId,
      {
        gone: "[ownBlocklist] profile gone, skipping",
        failed: "[ownBlocklist] blocking failed",
        stopping: "[ownBlocklist] stopping after repeated failures, resuming on next start",
      });
  }

  /** Favourites with their notes ("restoredFavorites"). */
  async restoreFavorites(run: Run): Promise<"done" | "paused" | "stopped" | "none"> {
    const { store, service } = this.deps;
    const all = await store.restoredFavorites();
    const restored = all.filter((f) => f.profileId !== run.ownId);
    await store.deleteRestoredFavorites(all.filter((f) => f.profileId === run.ownId).map((f) => f.profileId));
    if (restored.length === 0) return "none";
    let current: Map<string, CurrentFavorite>;
    try {
      current = new Map((await service.favorites()).map((f) => [f.profileId, f]));
    } catch (error) {
      logger.warn("[restoredFavorites] loading current favorites failed, restoring all", error);
      current = new Map();
    }
    type Step = { profileId: string; kind: "favorite" | "note"; notes: string | null; phoneNumber: string | null };
    const steps: Step[] = [];
    const nothingToDo: string[] = [];
    for (const favorite of restored) {
      const present = current.get(favorite.profileId);
      const hasNote = favorite.notes !== null || favorite.phoneNumber !== null;
      if (!present) steps.push({ ...favorite, kind: "favorite" });
      else if (hasNote && !present.note && !present.phoneNumber) steps.push({ ...favorite, kind: "note" });
      else nothingToDo.push(favorite.profileId);
    }
    await store.deleteRestoredFavorites(nothingToDo);
    if (steps.length === 0) return "none";
    return this.paced("favorites", run, steps,
      async (step) => {
        if (step.kind === "favorite") await service.addFavorite(step.profileId);
        if (step.notes !== null || step.phoneNumber !== null) await service.setFavoriteNote(step.profileId, step.notes ?? "", step.phoneNumber ?? "");
        return "done";
      },
      (step) => store.deleteRestoredFavorites([step.profileId]), (step) => step.profileId,
      {
        gone: "[restoredFavorites] profile gone, skipping",
        failed: "[restoredFavorites] favoriting failed",
        stopping: "[restoredFavorites] stopping after repeated failures, resuming on next start",
      });
  }

  /**
   * Steps of the drawer and album tasks: a paced wait before each (the
   * first one waits only when `waitFirst`), a check that the run is still
   * wanted before and after, and the third failure in a row pauses.
   */
  private mediaSteps(id: "drawer_media" | "own_albums", run: Run, messages: { failed: string; stopping: string }, waitFirst: boolean) {
    const stopsAtStart = this.stops.get(id) ?? 0;
    let failures = 0;
    let first = !waitFirst;
    const wanted = () => this.stillWanted(id, run, stopsAtStart);
    const step = async <T>(label: Record<string, unknown>, work: () => Promise<T>): Promise<{ value: T } | "failed" | "paused" | "stopped"> => {
      if (!first) await this.wait(PACING.media);
      first = false;
      if (!wanted()) return "stopped";
      try {
        const value = await work();
        if (!wanted()) return "stopped";
        failures = 0;
        return { value };
      } catch (error) {
        if (!wanted()) return "stopped";
        logger.warn(messages.failed, { ...label, error });
        if (++failures < FAILURES_BEFORE_PAUSE) return "failed";
        logger.warn(messages.stopping);
        return "paused";
      }
    };
    return { step, wanted };
  }

  /** The bytes of a restored item, or null when its file is gone or it is a picture above the attachment limit. */
  private async restoredBytes(file: string | null, type: string): Promise<Uint8Array | null> {
    if (!file) return null;
    const bytes = await this.deps.media.readFile(file);
    return bytes && (isVideoType(type) || bytes.byteLength <= ATTACHMENT_LIMIT) ? bytes : null;
  }

  /** Drawer media ("restoredDrawerMedia"): each item uploaded again and added to the drawer under its new id. */
  async restoreDrawer(run: Run): Promise<RunOutcome> {
    const { store, media } = this.deps;
    const id = "drawer_media";
    const items = await store.restoredDrawerItems();
    if (items.length === 0) return "none";
    const { step } = this.mediaSteps(id, run, {
      failed: "[restoredDrawerMedia] upload failed",
      stopping: "[restoredDrawerMedia] stopping after repeated failures, resuming on next start",
    }, true);
    const total = items.length;
    let done = 0;
    this.report(id, "running", done, total);
    for (const item of items) {
      const outcome = await step({ item: item.key }, async () => {
        const type = item.mimeType ?? (item.kind === "video" ? "video/mp4" : "image/jpeg");
        const tooLarge = !isVideoType(type) && item.sizeBytes !== null && item.sizeBytes > ATTACHMENT_LIMIT;
        const bytes = tooLarge ? null : await this.restoredBytes(item.file, type);
        return bytes ? media.uploadDrawerItem(restoredFile(bytes, `drawer-${item.number}`, type)) : null;
      });
      if (outcome === "stopped") return this.ended(id);
      if (outcome === "paused") break;
      if (outcome === "failed") continue;
      if (outcome.value === null) await store.deleteRestoredDrawerItem(item.key);
      else await store.restoredDrawerItemSent(item, outcome.value);
      this.report(id, "running", ++done, total);
    }
    return this.finish(id, done, total, await store.restoredDrawerCount());
  }

  /**
   * Own albums ("ownAlbums"): each restored album created again (once: the
   * created id is kept), then its items uploaded into it one by one, each
   * row going as soon as its item is there.
   */
  async restoreAlbums(run: Run): Promise<RunOutcome> {
    const { store, media } = this.deps;
    const id = "own_albums";
    const restored = await store.restoredAlbums();
    if (restored.length === 0) return "none";
    const { step, wanted } = this.mediaSteps(id, run, {
      failed: "[ownAlbums] restore step failed",
      stopping: "[ownAlbums] stopping after repeated failures, resuming on next start",
    }, false);

    // An album the service already has under its old id came back to its own
    // account; one created earlier and deleted since is not wanted any more.
    let listed: Set<string>;
    try {
      listed = new Set(await media.ownAlbumIds());
    } catch (error) {
      logger.warn("[ownAlbums] restore step failed", { step: "list", error });
      return this.finish(id, 0, 0, await store.restoredAlbumCount());
    }
    if (!wanted()) return this.ended(id);
    const dropped = (a: RestoredAlbum) => (a.createdId ? !listed.has(a.createdId) : listed.has(a.albumId));
    await store.deleteRestoredAlbums(restored.filter(dropped).map((a) => a.albumId));
    const albums = restored.filter((a) => !dropped(a));
    const items = albums.reduce((n, a) => n + a.items.length, 0);
    if (items === 0) {
      await store.deleteRestoredAlbums(albums.map((a) => a.albumId));
      return "none";
    }

    logger.info("[ownAlbums] restoring own albums", { albums: albums.length, items });
    const total = albums.filter((a) => !a.createdId).length + items;
    let done = 0;
    this.report(id, "running", done, total);
    albums: for (const album of albums) {
      let createdId = album.createdId;
      if (!createdId) {
        const outcome = await step({ album: album.albumId }, () => media.createAlbum(album.name || "Album"));
        if (outcome === "stopped") return this.ended(id);
        if (outcome === "paused") break;
        if (outcome === "failed") continue;
        createdId = outcome.value;
        await store.setRestoredAlbumCreated(album.albumId, createdId);
        this.report(id, "running", ++done, total);
      }
      let left = album.items.length;
      for (const item of album.items) {
        const outcome = await step({ album: album.albumId, item: item.contentId }, async () => {
          const type = item.contentType ?? "image/jpeg";
          const bytes = await this.restoredBytes(item.file, type);
          if (bytes) await media.uploadAlbumItem(createdId, restoredFile(bytes, `album-${item.contentId}`, type));
        });
        if (outcome === "stopped") return this.ended(id);
        if (outcome === "paused") break albums;
        if (outcome === "failed") continue;
        await store.deleteRestoredAlbumItem(item.contentId);
        left--;
        this.report(id, "running", ++done, total);
      }
      if (left === 0) await store.deleteRestoredAlbums([album.albumId]);
    }
    return this.finish(id, done, total, await store.restoredAlbumCount());
  }

  /** Done when nothing is left; otherwise paused until the next start. */
  private finish(id: RestoreTaskId, done: number, total: number, left: number): "done" | "paused" {
    const state = left > 0 ? "paused" : "done";
    this.report(id, state, done, total);
    return state;
  }
}
