import { useState, type FormEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useAssignmentOn } from "../../../state/assignments";
import type { PostDraft } from "../postDraft";
import { NowPhotoField } from "./NowPhotoField";

// The fields of a Now post, for a new session and for editing a running one.

export function PostForm({ initial, label, submit, busy, disabled = false, onSubmit, onCancel, children }: {
  initial: PostDraft;
  label: string;
  submit: string;
  busy: boolean;
  disabled?: boolean;
  onSubmit(draft: PostDraft): void;
  onCancel?: () => void;
  /** Further fields, shown above the buttons. */
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState<PostDraft>(initial);
  const [uploading, setUploading] = useState(false);
  // An anonymous post can still be made normal where anonymous posts are switched off.
  const offerDiscreet = useAssignmentOn("right-now-discreet") || initial.discreet;
  const set = (change: Partial<PostDraft>) => setDraft((d) => ({ ...d, ...change }));
  const send = (e: FormEvent) => {
    e.preventDefault();
    onSubmit(draft);
  };
  return (
    <form className="list form-stack" onSubmit={send} aria-label={label}>
      <label className="form-field">
        {t("right_now.text", "What are you up to?")}
        <textarea aria-label={t("right_now.text", "What are you up to?")} rows={3} maxLength={500} value={draft.text} onChange={(e) => set({ text: e.target.value })} />
      </label>
      <NowPhotoField photo={draft.photo} onChange={(photo) => set({ photo })} onBusy={setUploading} />
      <label className="check"><input type="checkbox" checked={draft.shareLocation} onChange={(e) => set({ shareLocation: e.target.checked })} />{t("right_now.share_location", "Show where I am")}</label>
      <label className="check"><input type="checkbox" checked={draft.hosting} onChange={(e) => set({ hosting: e.target.checked })} />{t("right_now.hosting_option", "I can host")}</label>
      <label className="check"><input type="checkbox" checked={draft.group} onChange={(e) => set({ group: e.target.checked })} />{t("right_now.group_option", "Group session")}</label>
      {draft.group && (
        <>
          <select aria-label={t("right_now.join_mode", "Who can join")} value={draft.joinMode} onChange={(e) => set({ joinMode: e.target.value as PostDraft["joinMode"] })}>
            <option value="approval">{t("right_now.join_approval", "Those I accept")}</option>
            <option value="open">{t("right_now.join_open", "Anyone")}</option>
          </select>
          <input aria-label={t("right_now.private_details", "Details for accepted guests")} placeholder={t("right_now.private_details", "Details for accepted guests")}
            value={draft.privateDetails} onChange={(e) => set({ privateDetails: e.target.value })} />
        </>
      )}
      {offerDiscreet && <label className="check"><input type="checkbox" checked={draft.discreet} onChange={(e) => set({ discreet: e.target.checked })} />{t("right_now.discreet", "Post anonymously")}</label>}
      {children}
      <div className="field-row">
        <button className="btn" type="submit" disabled={busy || uploading || disabled}>{submit}</button>
        {onCancel && <button className="btn ghost" type="button" onClick={onCancel}>{t("common.cancel", "Cancel")}</button>}
      </div>
    </form>
  );
}
