import { logger } from "../state/logger";
import type { LocalProfileMeta } from "./contactStatus";
import { pageDatabases, type PageDatabases } from "./profileDb";
import { readSetting, writeSetting } from "./settingsTable";

// Keeps the user's private nicknames the same here and on the service. The
// profile's settings remember which ids are known to be on the service, so
// that a nickname missing on one side can be told apart as deleted there or
// not yet sent.

export const KNOWN_KEY = "nicknameSyncKnown";
/** More known ids than this with no local nickname at all means the local store was wiped, not emptied by hand. */
const WIPED_KNOWN = 2;

export interface ServiceNickname {
  profileId: string;
  nickname: string;
  updatedAt: number;
}

export interface NicknameService {
  list(): Promise<ServiceNickname[]>;
  set(profileId: string, nickname: string): Promise<unknown>;
  remove(profileId: string): Promise<unknown>;
}

export class NicknameSync {
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly meta: LocalProfileMeta,
    private readonly service: NicknameService,
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly now: () => number = Date.now,
  ) {}

  /** Queues one sync for the signed-in profile behind any running one; it stops once `isCurrent` turns false. */
  sync(isCurrent: () => boolean): Promise<void> {
    const job = this.chain.then(() => this.run(isCurrent)).catch((error) => logger.warn("[nicknames] sync failed", error));
    this.chain = job;
    return job;
  }

  /** A user's edit goes to the service at once; null clears. */
  async sendEdit(profileId: string, nickname: string | null): Promise<void> {
    try {
      if (nickname === null) await this.service.remove(profileId);
      else await this.service.set(profileId, nickname);
    } catch (error) {
      // Left out of the known ids, the next sync sends it again (or, for a removal, removes it again).
      logger.warn("[nicknames] couldn't store a nickname on the server", error);
      return;
    }
    const known = new Set(await this.readKnown());
    if (nickname === null) known.delete(profileId);
    else known.add(profileId);
    await writeSetting(KNOWN_KEY, [...known], this.dbs);
  }

  private async readKnown(): Promise<string[]> {
    const value = await readSetting<unknown>(KNOWN_KEY, this.dbs);
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
  }

  private async run(isCurrent: () => boolean): Promise<void> {
    const guard = () => {
      if (!isCurrent()) throw new Error("profile changed");
    };
    guard();
    const [remote, local, knownList] = await Promise.all([this.service.list(), this.meta.nicknames(), this.readKnown()]);
    const known = new Set(knownList);
    const wiped = local.size === 0 && known.size > WIPED_KNOWN;
    const synced = new Set(known);
    const onService = new Set<string>();

    for (const entry of remote) {
      const id = String(entry.profileId);
      onService.add(id);
      const mine = local.get(id);
      if (!mine) {
        if (known.has(id) && !wiped) {
          guard();
          await this.service.remove(id);
          // No longer on the service: a nickname set there again later must come back here, not be deleted.
          synced.delete(id);
          continue;
        }
        await this.meta.setNickname(id, entry.nickname, { updatedAt: entry.updatedAt });
      } else if (mine.nickname !== entry.nickname) {
        if (mine.updatedAt > entry.updatedAt) {
          guard();
          await this.service.set(id, mine.nickname);
        } else {
          await this.meta.setNickname(id, entry.nickname, { updatedAt: entry.updatedAt });
        }
      }
      synced.add(id);
    }

    for (const [id, mine] of local) {
      if (onService.has(id)) continue;
      if (known.has(id)) {
        // Deleted on another device.
        await this.meta.setNickname(id, "", { updatedAt: this.now() });
        synced.delete(id);
        continue;
      }
      try {
        guard();
        await this.service.set(id, mine.nickname);
        synced.add(id);
      } catch (error) {
        if (!isCurrent()) throw error;
        logger.warn("[nicknames] couldn't store a nickname on the server", error);
      }
    }

    if (isCurrent()) await writeSetting(KNOWN_KEY, [...synced], this.dbs);
  }
}
