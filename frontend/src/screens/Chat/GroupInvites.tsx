import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate } from "react-router";
import { conversationArchive, conversations } from "../../data/stores";
import { chatApi } from "../../native/useNativeBridge";
import { showToast } from "../../app/toasts";
import { groupStore, type Group } from "../../state/groups";
import { logger } from "../../state/logger";

// Group invitations the member has not answered: listed in the inbox, and
// answered there or on the group's own screen.

/** The invites, loaded with the inbox and again when the channel reports one. */
export function useGroupInvites(load: boolean): readonly Group[] {
  const store = groupStore();
  const invites = useSyncExternalStore(store.invites.subscribe, store.invites.get);
  const refresh = useCallback(() => {
    chatApi().listGroupInvites().then((items) => store.setInvites(items), (error) => logger.warn("[group-chat] loading the invites failed", error));
  }, [store]);
  useEffect(() => {
    if (!load) return;
    refresh();
    window.addEventListener("qv:group-invites-changed", refresh);
    return () => window.removeEventListener("qv:group-invites-changed", refresh);
  }, [load, refresh]);
  return invites;
}

export function GroupInviteActions({ group, userId, onAnswered }: { group: Group; userId: string; onAnswered?(): void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const answer = async (work: () => Promise<void>, failure: string) => {
    setBusy(true);
    try {
      await work();
      groupStore().dropInvite(group.id);
      window.dispatchEvent(new Event("qv:inbox-changed"));
      onAnswered?.();
    } catch (error) {
      showToast(error instanceof Error ? error.message : failure);
    }
    setBusy(false);
  };
  const join = () => answer(async () => {
    const joined = groupStore().put(await chatApi().acceptGroupInvite(group.id));
    await conversationArchive().groupRejoined(group.conversationId).catch(() => {});
    navigate(`/chat/${encodeURIComponent(joined?.conversationId ?? group.conversationId)}`);
  }, t("chat.group_join_failed", "Couldn't join the group."));
  const decline = () => answer(async () => {
    await chatApi().declineGroupInvite(group.id, userId);
    await conversations().delete(group.conversationId);
    navigate("/chat");
  }, t("chat.group_update_failed", "Couldn't update the group."));
  return (
    <span className="inbox-actions" role="group" aria-label={t("chat.invite_actions", "Invitation to {{name}}", { name: group.name })}>
      <button type="button" className="btn" disabled={busy} onClick={() => void join()}>{t("chat.invite_join", "Join")}</button>
      <button type="button" className="btn ghost" disabled={busy} onClick={() => void decline()}>{t("chat.invite_decline", "Decline")}</button>
    </span>
  );
}

export function GroupInviteList({ invites, userId, onAnswered }: { invites: readonly Group[]; userId: string; onAnswered(): void }) {
  const { t } = useTranslation();
  if (invites.length === 0) return null;
  return (
    <ul className="list inbox-list" aria-label={t("chat.invites", "Group invites")}>
      {invites.map((group) => (
        <li key={`invite:${group.id}`} data-conversation={`invite:${group.id}`}>
          <Link to={`/chat/${encodeURIComponent(group.conversationId)}`} className="inbox-row">
            <span className="inbox-name">{group.name || t("notify.group_invite", "Group invite")}</span>
            <span className="inbox-preview">{t("chat.invited_to_group", "You're invited to this group")}</span>
          </Link>
          <GroupInviteActions group={group} userId={userId} onAnswered={onAnswered} />
        </li>
      ))}
    </ul>
  );
}
