import { invoke as bridgeInvoke } from "../bridge";
import { logger } from "../state/logger";
import { createContactTables, createProfileTables, SCHEMA_VERSION, shrinkFile } from "./profileSchema";
import { normalizeStoredJson } from "./normalize";
import { errorText, loadDatabase, type Invoke, type SqlHandle } from "./sqlHandle";
import { WriteQueue, type Sleep } from "./writeQueue";

// The page's databases: the current profile database ("chat-<id>.sqlite3",
// or the shared "chat.sqlite3" while nobody is signed in) and the contact
// status database that all accounts share. Stores ask for the current handle
// before every statement and never keep one across a profile switch.

export const SHARED_DB_FILE = "chat.sqlite3";
export const CONTACT_DB = "sqlite:chat_contact_status.sqlite3";
const SLOW_OPEN_MS = 2000;

export const profileDbFile = (profileId: string | null) => (profileId ? `chat-${profileId}.sqlite3` : SHARED_DB_FILE);

/** The media folder that belongs to a database file: "media-<id>" or "media". */
export function mediaDirFor(fileName: string): string {
  return fileName.replace(/\.sqlite3$/, "").replace(/^chat/, "media");
}

export interface DatabaseOptions {
  invoke?: Invoke;
  sleep?: Sleep;
  now?: () => number;
}

export class PageDatabases {
  private readonly invoke: Invoke;
  private readonly now: () => number;
  private current = `sqlite:${SHARED_DB_FILE}`;
  private opening: Promise<SqlHandle> | null = null;
  private switches = 0;
  private queue: WriteQueue;
  private contactOpening: Promise<SqlHandle> | null = null;
  private readonly contactQueue: WriteQueue;
  private suspended = false;

  constructor(private readonly options: DatabaseOptions = {}) {
    this.invoke = options.invoke ?? bridgeInvoke;
    this.now = options.now ?? Date.now;
    this.queue = new WriteQueue("profile-db", options.sleep);
    this.contactQueue = new WriteQueue("chat-index", options.sleep);
  }

  /** The current file name, as the backup commands take it (`dbFileName`). */
  fileName(): string {
    return this.current.slice("sqlite:".length);
  }

  mediaDir(): string {
    return mediaDirFor(this.fileName());
  }

  /** The current profile database, opened and brought to the current schema first if needed. */
  profileDb(): Promise<SqlHandle> {
    if (this.suspended) return Promise.reject(new Error("the profile database is closed while a backup is imported"));
    if (!this.opening) {
      const target = this.current;
      // A failed opening stays: every statement meets the same error until
      // the page switches to another profile, instead of running the
      // initialisation again under each store's statement.
      this.opening = this.open(target);
      this.opening.catch(() => undefined);
    }
    return this.opening;
  }

  /** Runs a write through the queue of the database it belongs to. */
  write<T>(db: SqlHandle, label: string, body: (db: SqlHandle) => Promise<T>): Promise<T> {
    const queue = db.db === CONTACT_DB ? this.contactQueue : this.queue;
    return queue.run(db, label, body);
  }

  /**
   * Closes the profile database for a backup import, after the writes
   * already queued: the import writes the same file, and a write of the page
   * racing it can damage the file. Until `resume`, statements fail instead
   * of opening it again; a successful import reloads the page.
   */
  async suspendForImport(): Promise<void> {
    const opening = this.opening;
    this.suspended = true;
    if (!opening) return;
    try {
      const db = await opening;
      await this.queue.run(db, "close-for-import", async () => undefined, { transaction: false });
      await db.close();
    } catch (error) {
      logger.warn("[profile-db] closing the database for an import failed", errorText(error));
    }
    if (this.opening === opening) this.opening = null;
  }

  /** Opens the profile database again after an import that did not happen. */
  resume(): void {
    this.suspended = false;
  }

  /** Points the page at a profile's database (or the shared one for none). */
  async switchTo(profileId: string | null): Promise<void> {
    const target = `sqlite:${profileDbFile(profileId)}`;
    if (target === this.current && this.opening) return;
    const switchId = ++this.switches;
    if (this.opening) {
      try {
        // A failed opening left no connection to close.
        const previous = await this.opening.catch(() => null);
        await previous?.close();
      } catch (error) {
        logger.warn("[profile-db] failed to close previous connection", error);
      }
    }
    // A later switch started meanwhile: it owns what happens next, and an
    // opening made here would be dropped without being closed.
    if (switchId !== this.switches) return;
    this.opening = null;
    this.queue = new WriteQueue("profile-db", this.options.sleep);
    this.current = target;
    if (!profileId) return;
    await this.adoptLegacyFile(profileDbFile(profileId));
    await this.profileDb();
  }

  contactDb(): Promise<SqlHandle> {
    if (!this.contactOpening) {
      this.contactOpening = this.openContact();
      this.contactOpening.catch(() => undefined);
    }
    return this.contactOpening;
  }

  private async open(target: string): Promise<SqlHandle> {
    const started = this.now();
    const db = await loadDatabase(target, "profile-db", this.invoke);
    const loadMs = this.now() - started;
    const [row] = await db.select<{ user_version?: number }>("PRAGMA user_version");
    const storedSchemaVersion = typeof row?.user_version === "number" ? row.user_version : 0;
    const runsInit = storedSchemaVersion < SCHEMA_VERSION;
    if (runsInit) {
      try {
        await db.execute("PRAGMA journal_mode = WAL");
      } catch (error) {
        logger.warn("[profile-db] failed to set journal mode", error);
      }
      const { shrink } = await this.queue.run(db, "init-tables", createProfileTables);
      if (shrink) await this.queue.run(db, "shrink-file", shrinkFile, { transaction: false });
      // Outside the queue: each statement commits on its own, so a long
      // history never holds the write lock for the whole pass.
      await normalizeStoredJson(db);
      await this.queue.run(db, "set-schema-version", (d) => d.execute(`PRAGMA user_version = ${SCHEMA_VERSION}`));
    }
    const totalMs = this.now() - started;
    if (totalMs > SLOW_OPEN_MS) logger.warn("[profile-db] slow db open", { totalMs, loadMs, storedSchemaVersion, runsInit });
    return db;
  }

  private async openContact(): Promise<SqlHandle> {
    const db = await loadDatabase(CONTACT_DB, "chat-index", this.invoke);
    try {
      await db.execute("PRAGMA journal_mode = WAL");
      await db.execute("PRAGMA synchronous = NORMAL");
      await db.execute("PRAGMA busy_timeout = 5000");
    } catch (error) {
      logger.warn("[chat-index] failed to set pragmas", error);
    }
    await this.contactQueue.run(db, "init-tables", createContactTables);
    return db;
  }

  /** Moves the shared file of an older version to the first profile that has no file of its own. */
  private async adoptLegacyFile(fileName: string): Promise<void> {
    const exists = (path: string) => this.invoke<boolean>("plugin:fs|exists", { path, options: { baseDir: "AppData" } });
    try {
      const [own, shared] = await Promise.all([exists(fileName), exists(SHARED_DB_FILE)]);
      if (own || !shared) return;
      await this.invoke("plugin:fs|rename", {
        oldPath: SHARED_DB_FILE,
        newPath: fileName,
        options: { oldPathBaseDir: "AppData", newPathBaseDir: "AppData" },
      });
      // A write-ahead log left beside the shared file belongs to it.
      for (const suffix of ["-wal", "-shm"]) {
        if (await exists(SHARED_DB_FILE + suffix)) {
          await this.invoke("plugin:fs|rename", {
            oldPath: SHARED_DB_FILE + suffix,
            newPath: fileName + suffix,
            options: { oldPathBaseDir: "AppData", newPathBaseDir: "AppData" },
          });
        }
      }
      logger.warn(`[profile-db] migrated legacy chat db -> ${fileName}`);
    } catch (error) {
      logger.warn("[profile-db] legacy db migration check failed", errorText(error));
    }
  }
}

let shared: PageDatabases | null = null;

/** The page's one instance. */
export function pageDatabases(): PageDatabases {
  if (!shared) shared = new PageDatabases();
  return shared;
}

/** Tells the media file sweep that rows naming files went away. */
export function mediaRowsRemoved(): void {
  if (typeof window !== "undefined") window.dispatchEvent(new Event("qv:media-rows-removed"));
}
