import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { InboxEntry } from "../../data/conversationsStore";
import { conversations } from "../../data/stores";
import { readKey, writeKey } from "../../lib/storage";
import { chatApi } from "../../native/useNativeBridge";
import { clearConversationNotices } from "../../state/notices";
import { showToast } from "../../app/toasts";

// What a member does with a chat from the inbox: pin it, mute it, delete it.
// The service hears first; the stored row changes only once it agreed.

export const SKIP_DELETE_CONFIRM_KEY = "chat_skip_delete_conversation_confirm";

export function InboxRowActions({ entry, name, onChanged }: { entry: InboxEntry; name: string; onChanged(): void }) {
  const { t } = useTranslation();
  const [asking, setAsking] = useState(false);
  const [skipNextTime, setSkipNextTime] = useState(false);
  const [busy, setBusy] = useState(false);
  const id = entry.conversationId;
  const { pinned, muted } = entry.entry;

  const act = async (work: () => Promise<unknown>, failure: string) => {
    setBusy(true);
    try {
      await work();
      window.dispatchEvent(new Event("qv:inbox-changed"));
    } catch (error) {
      showToast(error instanceof Error ? error.message : failure);
    }
    setBusy(false);
    onChanged();
  };
  const togglePin = () => act(async () => {
    await (pinned ? chatApi().unpinConversation(id) : chatApi().pinConversation(id));
    await conversations().setPinned(id, !pinned);
  }, t("chat.pin_failed", "Failed to update pin state"));
  const toggleMute = () => act(async () => {
    await (muted ? chatApi().unmuteConversation(id) : chatApi().muteConversation(id));
    await conversations().setMuted(id, !muted);
  }, t("chat.mute_failed", "Failed to update mute state"));
  const remove = () => {
    setAsking(false);
    if (skipNextTime) writeKey(SKIP_DELETE_CONFIRM_KEY, "true");
    void act(async () => {
      await chatApi().deleteConversation(id);
      await conversations().delete(id);
      clearConversationNotices(id);
    }, t("chat.delete_conversation_failed", "Failed to delete conversation"));
  };

  if (asking) {
    return (
      <div className="row inbox-confirm" role="alertdialog" aria-label={t("chat.delete_conversation_question", "Delete the chat with {{name}}?", { name })}>
        <span>{t("chat.delete_conversation_question", "Delete the chat with {{name}}?", { name })}</span>
        <label>
          <input type="checkbox" checked={skipNextTime} onChange={(e) => setSkipNextTime(e.target.checked)} />
          {t("chat.dont_ask_again", "Don't ask again")}
        </label>
        <button type="button" className="btn danger" onClick={remove}>{t("chat.delete_conversation", "Delete")}</button>
        <button type="button" className="btn ghost" onClick={() => setAsking(false)}>{t("common.cancel", "Cancel")}</button>
      </div>
    );
  }
  return (
    <span className="inbox-actions" role="group" aria-label={t("chat.row_actions", "Actions for {{name}}", { name })}>
      <button type="button" className="link" disabled={busy} onClick={() => void togglePin()}>
        {pinned ? t("chat.unpin", "Unpin") : t("chat.pin", "Pin")}
      </button>
      <button type="button" className="link" disabled={busy} onClick={() => void toggleMute()}>
        {muted ? t("chat.unmute", "Unmute") : t("chat.mute", "Mute")}
      </button>
      <button type="button" className="link danger" disabled={busy}
        onClick={() => (readKey(SKIP_DELETE_CONFIRM_KEY) === "true" ? remove() : setAsking(true))}>
        {t("chat.delete_conversation", "Delete")}
      </button>
    </span>
  );
}
