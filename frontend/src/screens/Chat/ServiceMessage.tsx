import { Link } from "react-router";
import { clockText } from "../../api/chatApi";
import type { ChatMessage } from "../../data/chatRecords";
import type { Translate } from "../../lib/notices";
import { pictureUrl } from "../../state/pictures";

// Messages the service writes into a conversation rather than a member:
// group and Now session events, profile network updates, answers to issue
// reports, announcements, and a shared profile. Events show as one line in
// the thread; the others as a small card.

export interface ThreadContext {
  t: Translate;
  language: string;
  /** A member's display name, when the conversation knows it. */
  nameOf(profileId: string): string | null;
  isOwn(profileId: string): boolean;
}

const EVENT_TYPES = new Set(["GroupEvent", "RightNowEvent", "ProfileLinkRequest", "ProfileLinkEvent", "ProfilePartnerRequest", "ProfilePartnerEvent"]);
const CARD_TYPES = new Set(["ProfileLink", "IssueResponse", "Announcement"]);

const textOf = (value: unknown): string | null => (typeof value === "string" && value.trim() !== "" ? value.trim() : null);
const idOf = (value: unknown): string | null => (typeof value === "number" && Number.isFinite(value) ? String(value) : textOf(value));

/** A one-line event of the thread: no replies, likes or translation. */
export const isEventMessage = (message: ChatMessage) => !message.unsent && EVENT_TYPES.has(message.type);
export const isServiceMessage = (message: ChatMessage) => !message.unsent && (EVENT_TYPES.has(message.type) || CARD_TYPES.has(message.type));

/** A name for the line; the member themselves is "You", or "you" after the verb. */
function personName(profileId: string, ctx: ThreadContext, inObject = false): string {
  if (ctx.isOwn(profileId)) return inObject ? ctx.t("chat.group_you", "you") : ctx.t("chat.you", "You");
  return ctx.nameOf(profileId) || ctx.t("notify.someone", "Someone");
}

function peopleNames(ids: unknown, ctx: ThreadContext, inObject: boolean): string {
  const names = (Array.isArray(ids) ? ids : []).map(idOf).filter((id): id is string => id !== null).map((id) => personName(id, ctx, inObject));
  return names.length === 0 ? ctx.t("notify.someone", "Someone") : nameList(names, ctx.language);
}

/** Names joined as the language lists them ("Kai and Lee"). */
export function nameList(names: readonly string[], language: string): string {
  try {
    return new Intl.ListFormat(language, { type: "conjunction" }).format(names);
  } catch {
    return names.join(", ");
  }
}

function roleName(role: unknown, t: Translate): string {
  if (role === "OWNER") return t("chat.role_owner", "Owner");
  if (role === "ADMIN") return t("chat.role_admin", "Admin");
  return t("chat.role_member", "Member");
}

function groupEventText(body: Record<string, unknown>, ctx: ThreadContext): string {
  const { t } = ctx;
  const actorId = idOf(body.actorId);
  const actor = actorId ? personName(actorId, ctx) : t("notify.someone", "Someone");
  // Joining and leaving name the members themselves; without a list, the actor did it.
  const listed = Array.isArray(body.profileIds) && body.profileIds.length > 0;
  const subjects = listed ? peopleNames(body.profileIds, ctx, false) : actor;
  const people = listed ? peopleNames(body.profileIds, ctx, true) : t("notify.someone", "Someone");
  const name = textOf(body.name);
  const seconds = typeof body.seconds === "number" && body.seconds > 0 ? body.seconds : 0;
  switch (body.event) {
    case "created":
      return name ? t("chat.event_group_created_named", "{{actor}} created the group “{{name}}”", { actor, name })
        : t("chat.event_group_created", "{{actor}} created the group", { actor });
    case "invited":
      return t("chat.event_group_invited", "{{actor}} invited {{people}}", { actor, people });
    case "joined":
      return t("chat.event_group_joined", "{{people}} joined the group", { people: subjects });
    case "left":
      return t("chat.event_group_left", "{{people}} left the group", { people: subjects });
    case "removed":
      return t("chat.event_group_removed", "{{actor}} removed {{people}}", { actor, people });
    case "renamed":
      return t("chat.event_group_renamed", "{{actor}} renamed the group to “{{name}}”", { actor, name: name ?? "" });
    case "role":
      return t("chat.event_group_role", "{{actor}} made {{people}} {{role}}", { actor, people, role: roleName(body.role, t) });
    case "slow_mode":
      return seconds > 0
        ? t("chat.event_slow_mode_on", "{{actor}} turned on slow mode: one message every {{time}}", { actor, time: clockText(seconds) })
        : t("chat.event_slow_mode_off", "{{actor}} turned off slow mode", { actor });
    default:
      return t("chat.event_group_changed", "The group was changed");
  }
}

function rightNowEventText(body: Record<string, unknown>, sender: string, ctx: ThreadContext): string {
  const { t } = ctx;
  if (body.event === "removed") return t("chat.event_now_removed", "Removed from the Now session");
  if (body.event === "started") return t("chat.event_now_started", "The Now session started");
  if (body.event === "cancelled") return t("chat.event_now_cancelled", "The Now session was cancelled");
  return t("chat.event_now_left", "{{name}} left the Now session", { name: personName(sender, ctx) });
}

/** The line an event message shows as, or null for a message of a member. */
export function eventText(message: ChatMessage, ctx: ThreadContext): string | null {
  if (!isEventMessage(message)) return null;
  const body = message.body ?? {};
  const { t } = ctx;
  switch (message.type) {
    case "GroupEvent":
      return groupEventText(body, ctx);
    case "RightNowEvent":
      return rightNowEventText(body, message.senderId, ctx);
  }
  // The profile network's messages carry the service's own text when it gives one.
  const given = textOf(body.text);
  if (given) return given;
  if (message.type === "ProfileLinkRequest") return t("chat.event_link_request", "Friendship request");
  if (message.type === "ProfileLinkEvent") return t("chat.event_link_changed", "Your friendship was updated");
  if (message.type === "ProfilePartnerRequest") return t("chat.event_partner_request", "Partner request");
  return t("chat.event_partner_changed", "Your partnership was updated");
}

const issueStatus = (status: unknown, t: Translate): string | null => {
  switch (status) {
    case "OPEN": return t("issues.status_open", "Open");
    case "IN_PROGRESS": return t("issues.status_in_progress", "In progress");
    case "RESOLVED": return t("issues.status_resolved", "Resolved");
    case "CLOSED": return t("issues.status_closed", "Closed");
    default: return null;
  }
};

function IssueResponseCard({ body, t }: { body: Record<string, unknown>; t: Translate }) {
  const issueId = idOf(body.issueId);
  const kind = body.kind === "FEATURE" ? t("issues.feature", "Feature request") : t("issues.bug", "Bug");
  const response = textOf(body.response);
  return (
    <div className="message-card" data-kind="issue-response">
      <span className="message-card-label">{t("chat.issue_response", "Answer to your report")}</span>
      <strong dir="auto">{textOf(body.title) ?? ""}</strong>
      <span className="muted">{[kind, issueId ? `#${issueId}` : null, issueStatus(body.status, t)].filter(Boolean).join(" · ")}</span>
      {response && <span className="message-text" dir="auto">{response}</span>}
      <Link className="link" to="/settings/issues">{t("chat.issue_open_list", "See your reports")}</Link>
    </div>
  );
}

function AnnouncementCard({ body, t }: { body: Record<string, unknown>; t: Translate }) {
  return (
    <div className="message-card" data-kind="announcement">
      <strong dir="auto">{textOf(body.title) ?? t("chat.announcement", "Announcement")}</strong>
      {textOf(body.content) && <span className="message-text" dir="auto">{textOf(body.content)}</span>}
    </div>
  );
}

/** A profile a member shared: its picture, first name and the note sent with it. */
function ProfileLinkCard({ body, t }: { body: Record<string, unknown>; t: Translate }) {
  const profileId = idOf(body.profileId);
  const picture = pictureUrl(textOf(body.imageHash), "75x75");
  const name = textOf(body.firstName) ?? t("chat.type_profile", "Profile");
  const note = textOf(body.text);
  return (
    <div className="message-card" data-kind="profile-link">
      {picture && <img className="message-card-picture" src={picture} alt="" />}
      <strong dir="auto">{name}</strong>
      {note && <span className="message-text" dir="auto">{note}</span>}
      {profileId && <Link className="link" to={`/profile/${encodeURIComponent(profileId)}`}>{t("chat.view_profile", "View profile")}</Link>}
    </div>
  );
}

/** How a service-made message shows in the thread; null for any other message. */
export function ServiceMessage({ message, ctx }: { message: ChatMessage; ctx: ThreadContext }) {
  if (!isServiceMessage(message)) return null;
  const line = eventText(message, ctx);
  if (line !== null) return <span className="message-event" role="note" dir="auto">{line}</span>;
  const body = message.body ?? {};
  if (message.type === "IssueResponse") return <IssueResponseCard body={body} t={ctx.t} />;
  if (message.type === "Announcement") return <AnnouncementCard body={body} t={ctx.t} />;
  return <ProfileLinkCard body={body} t={ctx.t} />;
}
