// The chat records the page keeps as JSON text, in their current shapes, and
// their conversion from the shapes older versions stored.

export interface Participant {
  profileId: string;
  displayName: string | null;
  primaryMediaHash: string | null;
  primaryExplicit: boolean;
  age: number | null;
  about: string | null;
  onlineUntil: number | null;
  lastSeenAt: number | null;
  distanceMeters: number | null;
  locationSource: "gps" | "manual" | null;
  sexualPosition: unknown;
  onPrep: boolean | null;
  official: boolean;
  verified: boolean;
}

export interface Preview {
  messageId: string;
  senderId: string | null;
  type: string;
  text: string | null;
  image: string | null;
  location: { lat: number; lon: number } | null;
  albumId: string | null;
  albumItemId: string | null;
  durationMs: number | null;
  groupEvent: unknown;
}

export interface GroupRecord {
  id: string;
  memberCount: number;
  myRole: "OWNER" | "ADMIN" | "MEMBER";
  invited?: true;
}

export interface Reaction {
  profileId: string;
  type: number;
}

export interface ChatMessage {
  id: string;
  conversationId: string;
  senderId: string;
  sentAt: number;
  editedAt: number | null;
  unsent: boolean;
  type: string;
  body: Record<string, unknown> | null;
  reactions: Reaction[];
  dynamic: boolean;
  replyTo: ChatMessage | null;
  localHistory?: boolean;
}

export interface OutgoingMessage {
  to: { profileId: string } | { groupId: string };
  type: string;
  body: Record<string, unknown> | null;
  replyTo: string | null;
  clientId?: string;
}

type Loose = Record<string, unknown>;

export function isObject(value: unknown): value is Loose {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A number, or a numeric string read as one. */
function num(value: unknown): number | null {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  if (typeof value === "string" && value.trim() !== "" && Number.isFinite(Number(value))) return Number(value);
  return null;
}

function str(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return null;
}

function bool(value: unknown): boolean | null {
  return typeof value === "boolean" ? value : null;
}

function first(record: Loose, ...keys: string[]): unknown {
  for (const key of keys) if (record[key] !== undefined && record[key] !== null) return record[key];
  return null;
}

export function toParticipant(value: unknown): Participant | null {
  if (!isObject(value)) return null;
  const profileId = str(value.profileId);
  if (!profileId) return null;
  const source = first(value, "locationSource");
  return {
    profileId,
    displayName: str(value.displayName),
    primaryMediaHash: str(value.primaryMediaHash),
    primaryExplicit: value.primaryExplicit === true,
    age: num(value.age),
    about: str(first(value, "about", "aboutMe")),
    onlineUntil: num(value.onlineUntil),
    lastSeenAt: num(first(value, "lastSeenAt", "lastOnline")),
    distanceMeters: num(first(value, "distanceMeters", "distanceMetres")),
    locationSource: source === "gps" || source === "manual" ? source : null,
    sexualPosition: first(value, "sexualPosition", "position"),
    onPrep: bool(first(value, "onPrep", "isOnPrep")),
    official: value.official === true,
    verified: value.verified === true,
  };
}

export function toParticipants(value: unknown): Participant[] {
  if (!Array.isArray(value)) return [];
  return value.map(toParticipant).filter((p): p is Participant => p !== null);
}

export function toPreview(value: unknown): Preview | null {
  if (!isObject(value)) return null;
  const messageId = str(value.messageId);
  if (!messageId) return null;
  let location: Preview["location"] = null;
  if (isObject(value.location) && num(value.location.lat) !== null && num(value.location.lon) !== null) {
    location = { lat: num(value.location.lat)!, lon: num(value.location.lon)! };
  } else if (num(value.lat) !== null && num(value.lon) !== null) {
    location = { lat: num(value.lat)!, lon: num(value.lon)! };
  }
  return {
    messageId,
    senderId: str(value.senderId),
    type: str(value.type) ?? "Text",
    text: str(first(value, "text", "albumContentReply", "photoContentReply")),
    image: str(first(value, "image", "url", "imageHash")),
    location,
    albumId: str(value.albumId),
    albumItemId: str(first(value, "albumItemId", "albumContentId")),
    durationMs: num(first(value, "durationMs", "duration")),
    groupEvent: value.groupEvent ?? null,
  };
}

export function toGroup(value: unknown): GroupRecord | null {
  if (!isObject(value)) return null;
  const id = str(first(value, "id", "groupId"));
  if (!id) return null;
  const role = value.myRole === "OWNER" || value.myRole === "ADMIN" ? value.myRole : "MEMBER";
  const group: GroupRecord = { id, memberCount: num(value.memberCount) ?? 0, myRole: role };
  if (value.invited === true) group.invited = true;
  return group;
}

export function toReactions(value: unknown): Reaction[] {
  if (!Array.isArray(value)) return [];
  const out: Reaction[] = [];
  for (const entry of value) {
    if (!isObject(entry)) continue;
    const profileId = str(entry.profileId);
    const type = first(entry, "type", "reactionType");
    if (profileId && typeof type === "number") out.push({ profileId, type });
  }
  return out;
}

/** A message as the service sends it; null when it lacks an id, conversation or type. */
export function toChatMessage(value: unknown): ChatMessage | null {
  if (!isObject(value)) return null;
  const id = str(value.id);
  const conversationId = str(value.conversationId);
  const type = str(value.type);
  if (!id || !conversationId || !type) return null;
  return {
    id,
    conversationId,
    senderId: str(value.senderId) ?? "0",
    sentAt: num(value.sentAt) ?? 0,
    editedAt: num(value.editedAt),
    unsent: value.unsent === true,
    type,
    body: isObject(value.body) ? value.body : null,
    reactions: toReactions(value.reactions),
    dynamic: value.dynamic === true,
    replyTo: toChatMessage(value.replyTo),
  };
}

export function toOutgoing(value: unknown): OutgoingMessage | null {
  if (!isObject(value)) return null;
  let to: OutgoingMessage["to"] | null = null;
  if (isObject(value.to)) {
    const profileId = str(value.to.profileId);
    const groupId = str(value.to.groupId);
    if (profileId) to = { profileId };
    else if (groupId) to = { groupId };
  } else if (isObject(value.target)) {
    const id = str(value.target.targetId);
    if (id) to = value.target.type === "Group" ? { groupId: id } : { profileId: id };
  }
  if (!to) return null;
  const out: OutgoingMessage = {
    to,
    type: str(value.type) ?? "Text",
    body: isObject(value.body) ? value.body : null,
    replyTo: str(first(value, "replyTo", "replyToMessageId")),
  };
  const clientId = str(value.clientId);
  if (clientId) out.clientId = clientId;
  return out;
}

export function parseJson(text: unknown): unknown {
  if (typeof text !== "string") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** The id of a text written while offline until the service has it: "local:" + milliseconds + ":" + a random fraction. */
export function offlineMessageId(now: number = Date.now(), random: () => number = Math.random): string {
  return `local:${now}:${random()}`;
}

/** A message still waiting in the outbox. */
export const isQueuedId = (id: string) => id.startsWith("local:");

/** A message the page made itself (queued, marker, upload in progress): the service knows no such id. */
export const isPageMadeId = (id: string) => isQueuedId(id) || id.startsWith("local-");

export const isGroupId = (id: string) => /^group:\d{1,19}$/.test(id);
export const isDirectId = (id: string) => /^\d{1,19}:\d{1,19}$/.test(id);

/** A view-limited message's media is never kept past viewing. */
export function isViewLimited(message: Pick<ChatMessage, "type" | "body">): boolean {
  if (message.type === "ExpiringImage" || message.type === "PrivateVideo") return true;
  if (message.type !== "Video" || !message.body) return false;
  const views = typeof message.body.maxViews === "number" ? message.body.maxViews : message.body.viewsRemaining;
  return typeof views === "number" && views < 999999;
}
