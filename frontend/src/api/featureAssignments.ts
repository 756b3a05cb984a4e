import { readJson, writeKey } from "../lib/storage";
import { createStore } from "../lib/store";
import { humanMessage } from "../lib/errors";

// Feature assignments from three sources: the public configuration, the
// member's account and the flag service. Later sources win: flags over
// account over public.

export type AssignmentType = "ROLE" | "FEATURE" | "FEATURE_FLAG";

export interface FeatureAssignment {
  key: string;
  value: string;
  type: AssignmentType;
  payload: Record<string, unknown> | null;
}

export interface FeatureAssignmentWire {
  key?: unknown;
  value?: unknown;
  type?: unknown;
  payload?: unknown;
}

export type SourceName = "public" | "account" | "flags";
export interface SourceState {
  assignments: FeatureAssignment[];
  error: string | null;
}
export type Sources = Record<SourceName, SourceState>;

export interface AssignmentsState {
  sources: Sources;
  loading: boolean;
  updatedAt: number | null;
}

export const ASSIGNMENTS_KEY_PREFIX = "kestrel:assignments:";
const TYPES: AssignmentType[] = ["ROLE", "FEATURE", "FEATURE_FLAG"];

const emptySources = (): Sources => ({
  public: { assignments: [], error: null },
  account: { assignments: [], error: null },
  flags: { assignments: [], error: null },
});

function byKey(a: FeatureAssignment, b: FeatureAssignment): number {
  return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
}

export function normaliseAssignment(wire: FeatureAssignmentWire): FeatureAssignment | null {
  if (typeof wire.key !== "string" || wire.key === "") return null;
  const type = TYPES.includes(wire.type as AssignmentType) ? (wire.type as AssignmentType) : "FEATURE_FLAG";
  const payload =
    typeof wire.payload === "object" && wire.payload !== null && Object.keys(wire.payload).length > 0
      ? (wire.payload as Record<string, unknown>)
      : null;
  return { key: wire.key, value: typeof wire.value === "string" ? wire.value : "", type, payload };
}

export function fromAccount(me: { roles?: unknown; features?: unknown; flags?: unknown } | undefined): FeatureAssignment[] {
  const out: FeatureAssignment[] = [];
  const add = (list: unknown, type: AssignmentType) => {
    if (!Array.isArray(list)) return;
    for (const key of list) if (typeof key === "string") out.push({ key, value: "on", type, payload: null });
  };
  add(me?.roles, "ROLE");
  add(me?.features, "FEATURE");
  add(me?.flags, "FEATURE_FLAG");
  return out.sort(byKey);
}

export function fromList(list: unknown): FeatureAssignment[] {
  if (!Array.isArray(list)) return [];
  return list
    .map((w) => normaliseAssignment(w as FeatureAssignmentWire))
    .filter((a): a is FeatureAssignment => a !== null)
    .sort(byKey);
}

export function isSwitchOn(assignment: FeatureAssignment | undefined): boolean {
  return assignment !== undefined && ["on", "true", "enabled"].includes(assignment.value.toLowerCase());
}

export interface AssignmentFetchers {
  account: () => Promise<FeatureAssignment[]>;
  flags: (geohash?: string) => Promise<FeatureAssignment[]>;
  public: () => Promise<FeatureAssignment[]>;
}

export class FeatureAssignments {
  private readonly store = createStore<AssignmentsState>({ sources: emptySources(), loading: false, updatedAt: null });
  private lookup = new Map<string, FeatureAssignment>();
  private generation = 0;
  private userId: string | null = null;

  constructor(private readonly fetchers: AssignmentFetchers) {}

  state(): AssignmentsState {
    return this.store.get();
  }

  subscribe(listener: () => void): () => void {
    return this.store.subscribe(listener);
  }

  get(key: string): FeatureAssignment | undefined {
    return this.lookup.get(key);
  }

  isOn(key: string): boolean {
    return isSwitchOn(this.lookup.get(key));
  }

  /** A member change: read the saved state of that member first. */
  setUser(userId: string | null): void {
    this.userId = userId;
    this.generation++;
    const saved = userId ? readJson<{ sources?: Partial<Sources>; updatedAt?: number } | null>(ASSIGNMENTS_KEY_PREFIX + userId, null) : null;
    const usable =
      saved?.sources &&
      (["public", "account", "flags"] as SourceName[]).every((n) => Array.isArray(saved.sources?.[n]?.assignments));
    this.publish(usable ? (saved!.sources as Sources) : emptySources(), false, usable ? (saved!.updatedAt ?? null) : null);
  }

  async load(geohash?: string): Promise<void> {
    const generation = ++this.generation;
    const previous = this.store.get().sources;
    this.store.set({ ...this.store.get(), loading: true });
    const settle = async (name: SourceName, run: () => Promise<FeatureAssignment[]>): Promise<SourceState> => {
      try {
        return { assignments: await run(), error: null };
      } catch (error) {
        const kept = previous[name].assignments;
        return { assignments: kept, error: humanMessage(error) };
      }
    };
    const [account, flags, pub] = await Promise.all([
      settle("account", this.fetchers.account),
      settle("flags", () => this.fetchers.flags(geohash)),
      settle("public", this.fetchers.public),
    ]);
    if (generation !== this.generation) return;
    const sources: Sources = { public: pub, account, flags };
    const updatedAt = Date.now();
    if (this.userId) writeKey(ASSIGNMENTS_KEY_PREFIX + this.userId, JSON.stringify({ sources, updatedAt }));
    this.publish(sources, false, updatedAt);
  }

  private publish(sources: Sources, loading: boolean, updatedAt: number | null): void {
    const lookup = new Map<string, FeatureAssignment>();
    for (const name of ["public", "account", "flags"] as SourceName[]) {
      for (const a of sources[name].assignments) lookup.set(a.key, a);
    }
    this.lookup = lookup;
    this.store.set({ sources, loading, updatedAt });
  }
}
