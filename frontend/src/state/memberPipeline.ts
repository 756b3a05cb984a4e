import { logger } from "./logger";

// What runs when the signed-in member changes, in order: background tasks of
// the new member (not waited for), the preparations the loads rely on (one
// after another), the member's loads (in parallel), then the steps that need
// those loads. Preparations and loads are timed by name. Modules register their part
// here as they arrive; a task must stop writing once `isCurrent` turns false.

export interface MemberContext {
  /** The new member's profile id, or null once signed out. */
  profileId: string | null;
  /** Whether that member is still the signed-in one. */
  isCurrent(): boolean;
}

type Step = (member: MemberContext) => void | Promise<void>;

const backgroundTasks = new Map<string, Step>();
const preparations = new Map<string, Step>();
const loaders = new Map<string, Step>();
const afterLoads = new Map<string, Step>();

function register(table: Map<string, Step>, name: string, step: Step): () => void {
  table.set(name, step);
  return () => {
    if (table.get(name) === step) table.delete(name);
  };
}

/** Started for every signed-in profile, without waiting (chat sync, moves of local records to the service). */
export const registerMemberTask = (name: string, task: Step) => register(backgroundTasks, name, task);
/** Awaited, one after another, before the loads start (the offline cache's build check). */
export const registerMemberPreparation = (name: string, step: Step) => register(preparations, name, step);
/** Awaited before settings count as ready; the time of each is reported by name when the change is slow. */
export const registerMemberLoader = (name: string, load: Step) => register(loaders, name, load);
/** Run after the loads while the profile is still current (the server-sync of the settings records). */
export const registerAfterLoads = (name: string, step: Step) => register(afterLoads, name, step);

/** Runs the registered steps for a member change; answers each load's time by name. A failing step only logs. */
export async function runMemberSteps(member: MemberContext, now: () => number = Date.now): Promise<Record<string, number>> {
  if (member.profileId) {
    for (const [name, task] of backgroundTasks) {
      try {
        void Promise.resolve(task(member)).catch((error) => logger.warn(`[Auth] member task ${name} failed`, error));
      } catch (error) {
        logger.warn(`[Auth] member task ${name} failed`, error);
      }
    }
  }
  const cacheMs: Record<string, number> = {};
  const timed = async (name: string, load: Step) => {
    const started = now();
    try {
      await load(member);
    } catch (error) {
      logger.warn(`[Auth] member load ${name} failed`, error);
    }
    cacheMs[name] = now() - started;
  };
  for (const [name, step] of preparations) await timed(name, step);
  await Promise.all([...loaders].map(([name, load]) => timed(name, load)));
  if (member.profileId && member.isCurrent()) {
    for (const [name, step] of afterLoads) {
      try {
        await step(member);
      } catch (error) {
        logger.warn(`[Auth] member step ${name} failed`, error);
      }
    }
  }
  return cacheMs;
}
