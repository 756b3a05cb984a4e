import { useEffect, useState, useSyncExternalStore, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { waitText } from "../../api/chatApi";
import { conversations } from "../../data/stores";
import { isProblem } from "../../lib/errors";
import { chatApi } from "../../native/useNativeBridge";
import { showToast } from "../../app/toasts";
import { sameProfile } from "../../state/chatSocket";
import { canManage, groupStore, SLOW_MODE_CHOICES, type Group, type GroupMember, type GroupRole, type SlowModeSeconds } from "../../state/groups";
import { logger } from "../../state/logger";
import { formatDateTime } from "../../lib/timeFormat";
import type { Translate } from "../../lib/notices";
import { translate } from "../../app/i18n";

// Group management: the group's name, slow mode, members and their roles,
// inviting people from the member's chats, leaving; and starting a group.

export interface Contact {
  profileId: string;
  name: string;
}

/** The other profiles of the member's direct chats. */
export function useContacts(): Contact[] {
  const [contacts, setContacts] = useState<Contact[]>([]);
  useEffect(() => {
    void conversations().list().then((list) => setContacts(list.flatMap((e) => {
      if (!e.otherProfileId || e.entry.group) return [];
      const other = e.entry.participants.find((p) => p.profileId === e.otherProfileId);
      return [{ profileId: e.otherProfileId, name: other?.displayName || e.entry.name || e.otherProfileId }];
    })), (error) => logger.warn("[group-chat] reading the conversations failed", error));
  }, []);
  return contacts;
}

/** The group of a conversation, from the service, else its last saved copy. */
export function useGroup(groupId: string | null): Group | null {
  const store = groupStore();
  const groups = useSyncExternalStore(store.groups.subscribe, store.groups.get);
  useEffect(() => {
    if (!groupId) return;
    chatApi().getGroup(groupId).then((g) => store.put(g), (error) => {
      if (isProblem(error) && (error.status === 403 || error.status === 404)) void store.snapshot(groupId);
      else logger.warn("[group-chat] loading the group failed", error);
    });
  }, [groupId, store]);
  return groupId ? groups.get(groupId) ?? null : null;
}

function ContactPicker({ contacts, chosen, onChange, label }: { contacts: Contact[]; chosen: string[]; onChange(ids: string[]): void; label: string }) {
  const { t } = useTranslation();
  if (contacts.length === 0) return <p className="muted">{t("chat.group_no_contacts", "Start a chat with someone first to invite them.")}</p>;
  return (
    <fieldset className="list" aria-label={label}>
      <legend>{label}</legend>
      {contacts.map((c) => (
        <label key={c.profileId} className="row">
          <input type="checkbox" checked={chosen.includes(c.profileId)}
            onChange={(e) => onChange(e.target.checked ? [...chosen, c.profileId] : chosen.filter((id) => id !== c.profileId))} />
          {c.name}
        </label>
      ))}
    </fieldset>
  );
}

export function NewGroupForm({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const contacts = useContacts();
  const [name, setName] = useState("");
  const [chosen, setChosen] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    try {
      const group = groupStore().put(await chatApi().createGroup(name, chosen));
      if (!group) throw new Error(t("chat.group_create_failed", "Couldn't create the group."));
      const invited = group.members.filter((m) => m.status === "INVITED").length;
      if (invited < chosen.length) showToast(t("chat.group_some_not_invited", "Some people couldn't be invited."));
      navigate(`/chat/${encodeURIComponent(group.conversationId)}`);
    } catch (error) {
      showToast(error instanceof Error ? error.message : t("chat.group_create_failed", "Couldn't create the group."));
      setBusy(false);
    }
  };
  return (
    <form className="list form-stack" onSubmit={(e) => void submit(e)} aria-label={t("chat.new_group", "New group")}>
      <label className="form-field">
        {t("chat.group_name", "Group name")}
        <input aria-label={t("chat.group_name", "Group name")} value={name} maxLength={64} onChange={(e) => setName(e.target.value)} />
      </label>
      <ContactPicker contacts={contacts} chosen={chosen} onChange={setChosen} label={t("chat.group_members_pick", "Members")} />
      <div className="field-row">
        <button className="btn" type="submit" disabled={busy || name.trim() === "" || chosen.length === 0}>{t("chat.group_create", "Create group")}</button>
        <button className="btn ghost" type="button" onClick={onClose}>{t("common.cancel", "Cancel")}</button>
      </div>
    </form>
  );
}

export function slowModeLabel(seconds: number, off: string): string {
  return seconds === 0 ? off : waitText(seconds);
}

/** An invited member's line: who invited them and when, as far as the group says. */
export function invitedText(member: GroupMember, group: Group, language: string, t: Translate): string {
  if (member.invitedAt === null) return t("chat.group_invited", "Invited");
  const time = formatDateTime(member.invitedAt, language, { dateStyle: "medium", timeStyle: "short" });
  const by = member.invitedBy ? group.members.find((m) => sameProfile(m.profileId, member.invitedBy))?.displayName : null;
  return by ? t("chat.group_invited_by", "Invited by {{name}} · {{time}}", { name: by, time })
    : t("chat.group_invited_at", "Invited · {{time}}", { time });
}

export function GroupPanel({ group, userId }: { group: Group; userId: string }) {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const contacts = useContacts();
  const [name, setName] = useState(group.name);
  const [inviting, setInviting] = useState<string[]>([]);
  const manage = canManage(group);
  const act = async (work: () => Promise<unknown>, failure: string) => {
    try {
      const answer = await work();
      if (answer) groupStore().put(answer);
    } catch (error) {
      showToast(error instanceof Error ? error.message : failure);
    }
  };
  const updateFailed = t("chat.group_update_failed", "Couldn't update the group.");
  const outside = contacts.filter((c) => !group.members.some((m) => m.profileId === c.profileId));
  const roleText: Record<GroupRole, string> = { OWNER: t("chat.role_owner", "Owner"), ADMIN: t("chat.role_admin", "Admin"), MEMBER: t("chat.role_member", "Member") };
  return (
    <section className="list group-panel" aria-label={t("chat.group_info", "Group info")}>
      {manage ? (
        <form className="row" onSubmit={(e) => { e.preventDefault(); void act(() => chatApi().renameGroup(group.id, name), updateFailed); }}>
          <input aria-label={t("chat.group_name", "Group name")} value={name} maxLength={64} onChange={(e) => setName(e.target.value)} />
          <button className="btn" type="submit" disabled={name.trim() === "" || name.trim() === group.name}>{t("chat.group_rename", "Rename")}</button>
        </form>
      ) : (
        <p className="row"><strong>{group.name}</strong></p>
      )}
      <label className="row">
        {t("chat.slow_mode", "Slow mode")}
        <select aria-label={t("chat.slow_mode", "Slow mode")} value={group.slowModeSeconds} disabled={!manage}
          onChange={(e) => void act(() => chatApi().setGroupSlowMode(group.id, Number(e.target.value) as SlowModeSeconds), updateFailed)}>
          {SLOW_MODE_CHOICES.map((s) => <option key={s} value={s}>{slowModeLabel(s, t("chat.slow_mode_off", "Off"))}</option>)}
        </select>
      </label>
      <ul className="list" aria-label={t("chat.group_member_list", "Members")}>
        {group.members.map((m) => {
          const own = sameProfile(m.profileId, userId);
          return (
            <li key={m.profileId} className="row" data-member={m.profileId} data-status={m.status}>
              <span>
                {m.displayName || m.profileId}{own ? ` (${t("chat.group_you", "you")})` : ""}
                <span className="muted"> · {m.status === "INVITED" ? invitedText(m, group, i18n.language, translate) : roleText[m.role]}</span>
              </span>
              {group.myRole === "OWNER" && !own && m.status === "ACTIVE" && (
                <select aria-label={t("chat.group_role_of", "Role of {{name}}", { name: m.displayName || m.profileId })} value={m.role}
                  onChange={(e) => void act(() => chatApi().setGroupMemberRole(group.id, m.profileId, e.target.value as GroupRole), updateFailed)}>
                  {(["MEMBER", "ADMIN", "OWNER"] as const).map((r) => <option key={r} value={r}>{roleText[r]}</option>)}
                </select>
              )}
              {manage && !own && m.role !== "OWNER" && (
                <button type="button" className="link" onClick={() => void act(async () => {
                  await chatApi().removeGroupMember(group.id, m.profileId);
                  return chatApi().getGroup(group.id);
                }, updateFailed)}>{t("common.remove", "Remove")}</button>
              )}
            </li>
          );
        })}
      </ul>
      {manage && outside.length > 0 && (
        <form className="form-stack" onSubmit={(e) => {
          e.preventDefault();
          void act(() => chatApi().inviteGroupMembers(group.id, inviting), t("chat.group_invite_failed", "Couldn't send the invites.")).then(() => setInviting([]));
        }}>
          <ContactPicker contacts={outside} chosen={inviting} onChange={setInviting} label={t("chat.group_invite", "Invite")} />
          <button className="btn" type="submit" disabled={inviting.length === 0}>{t("chat.group_send_invites", "Send invites")}</button>
        </form>
      )}
      <button className="row danger" type="button" onClick={() => void chatApi().leaveGroup(group.id, userId)
        .then(() => navigate("/chat"), (error) => showToast(error instanceof Error ? error.message : t("chat.group_leave_failed", "Couldn't leave the group.")))}>
        {t("chat.group_leave", "Leave group")}
      </button>
    </section>
  );
}
