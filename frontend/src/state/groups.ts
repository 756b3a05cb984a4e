import { readSetting, writeSetting } from "../data/settingsTable";
import { memorySlowModeLocks, type SlowModeLocks } from "../api/chatApi";
import { createStore, type Store } from "../lib/store";
import { logger } from "./logger";

// The group records the page has seen, by group id, with the last one seen
// while the member was active kept in the profile database so a group that
// can no longer be read still shows; and the local slow-mode locks.

export type GroupRole = "OWNER" | "ADMIN" | "MEMBER";

export interface GroupMember {
  profileId: string;
  displayName: string | null;
  status: "ACTIVE" | "INVITED";
  role: GroupRole;
  /** Who invited the member and when (ms); null when the service does not say. */
  invitedBy: string | null;
  invitedAt: number | null;
}

export interface Group {
  id: string;
  conversationId: string;
  name: string;
  myStatus: "ACTIVE" | "INVITED";
  myRole: GroupRole;
  slowModeSeconds: number;
  members: GroupMember[];
}

export const SLOW_MODE_CHOICES = [0, 10, 30, 60, 300, 900, 3600] as const;
export type SlowModeSeconds = (typeof SLOW_MODE_CHOICES)[number];

const text = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : null);
const role = (v: unknown): GroupRole => (v === "OWNER" || v === "ADMIN" ? v : "MEMBER");

/** A group record of the service, or null when it has no id. */
export function toGroup(value: unknown): Group | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  const id = text(v.id);
  if (!id) return null;
  const members = (Array.isArray(v.members) ? v.members : []).flatMap((m): GroupMember[] => {
    const r = (m ?? {}) as Record<string, unknown>;
    const profileId = text(r.profileId);
    return profileId ? [{
      profileId, displayName: text(r.displayName), status: r.status === "INVITED" ? "INVITED" : "ACTIVE", role: role(r.role),
      invitedBy: text(r.invitedBy), invitedAt: typeof r.invitedAt === "number" && Number.isFinite(r.invitedAt) ? r.invitedAt : null,
    }] : [];
  });
  return {
    id, conversationId: text(v.conversationId) ?? `group:${id}`, name: text(v.name) ?? "", myStatus: v.myStatus === "INVITED" ? "INVITED" : "ACTIVE",
    myRole: role(v.myRole), slowModeSeconds: typeof v.slowModeSeconds === "number" && v.slowModeSeconds > 0 ? v.slowModeSeconds : 0, members,
  };
}

/** Whether the member may change the group's name, slow mode and members. */
export const canManage = (group: Group) => group.myRole === "OWNER" || group.myRole === "ADMIN";

export class GroupStore {
  readonly groups: Store<ReadonlyMap<string, Group>> = createStore<ReadonlyMap<string, Group>>(new Map());
  readonly locks: SlowModeLocks = memorySlowModeLocks();
  /** The groups the member is invited to and has not answered yet. */
  readonly invites: Store<readonly Group[]> = createStore<readonly Group[]>([]);

  constructor(private readonly storage = { read: readSetting, write: writeSetting }) {}

  get(id: string): Group | null {
    return this.groups.get().get(id) ?? null;
  }

  /** Keeps a record the service answered; an active member's copy is saved too. */
  put(value: unknown): Group | null {
    const group = toGroup(value);
    if (!group) return null;
    this.groups.set(new Map(this.groups.get()).set(group.id, group));
    if (group.myStatus === "ACTIVE") {
      void this.storage.write(`group_snapshot:${group.id}`, value).catch((error) => logger.warn("[group-chat] saving snapshot failed", error));
    }
    return group;
  }

  /** The service's invite list replaces the one kept. */
  setInvites(values: readonly unknown[]): void {
    this.invites.set(values.map((v) => this.put(v)).filter((g): g is Group => g !== null && g.myStatus === "INVITED"));
  }

  /** An invite the channel reported; false when it was among the invites already. */
  addInvite(group: Group): boolean {
    const known = this.invites.get().some((g) => g.id === group.id);
    this.invites.set([...this.invites.get().filter((g) => g.id !== group.id), group]);
    return !known;
  }

  isInvite(id: string): boolean {
    return this.invites.get().some((g) => g.id === id);
  }

  /** An invite the member answered. */
  dropInvite(id: string): void {
    this.invites.set(this.invites.get().filter((g) => g.id !== id));
  }

  /** A group the member left or was removed from. */
  remove(id: string): void {
    if (!this.groups.get().has(id)) return;
    const groups = new Map(this.groups.get());
    groups.delete(id);
    this.groups.set(groups);
  }

  /** The last saved copy, for a group the service no longer shows. */
  async snapshot(id: string): Promise<Group | null> {
    try {
      const saved = await this.storage.read(`group_snapshot:${id}`);
      if (typeof (saved as { id?: unknown } | null)?.id !== "string") return null;
      const group = toGroup(saved);
      if (group) this.groups.set(new Map(this.groups.get()).set(group.id, group));
      return group;
    } catch (error) {
      logger.warn("[group-chat] reading snapshot failed", error);
      return null;
    }
  }

  /** What sending needs: the slow mode and the member's own role. */
  rules(id: string): { slowModeSeconds: number; myRole: string } | null {
    const group = this.get(id);
    return group ? { slowModeSeconds: group.slowModeSeconds, myRole: group.myRole } : null;
  }
}

let shared: GroupStore | null = null;

export function groupStore(): GroupStore {
  shared ??= new GroupStore();
  return shared;
}
