import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { chatApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { PHRASES_EVENT, savedPhrases, type SavedPhrase } from "../../state/savedPhrases";

// The saved phrases beside the composer: a tap puts one in the message box;
// the editor changes the list, one phrase a line.

export function SavedPhrasesPanel({ onPick }: { onPick(text: string): void }) {
  const { t } = useTranslation();
  const [list, setList] = useState<SavedPhrase[]>([]);
  const [editing, setEditing] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    const phrases = savedPhrases();
    if (!phrases) return;
    const reload = () => void phrases.load().then(setList, (error) => logger.warn("[savedPhrases] loading failed", error));
    reload();
    window.addEventListener(PHRASES_EVENT, reload);
    return () => window.removeEventListener(PHRASES_EVENT, reload);
  }, []);

  const save = async () => {
    const phrases = savedPhrases();
    if (!phrases || editing === null) return;
    setBusy(true);
    setList(await phrases.save(editing.split("\n")));
    setBusy(false);
    setEditing(null);
  };

  if (editing !== null) {
    return (
      <div className="phrases" role="group" aria-label={t("chat.phrases_edit", "Edit saved phrases")}>
        <textarea aria-label={t("chat.phrases_edit", "Edit saved phrases")} rows={4} value={editing} onChange={(e) => setEditing(e.target.value)}
          placeholder={t("chat.phrases_hint", "One phrase a line")} />
        <button type="button" className="btn" disabled={busy} onClick={() => void save()}>{t("common.save", "Save")}</button>
        <button type="button" className="btn ghost" onClick={() => setEditing(null)}>{t("common.cancel", "Cancel")}</button>
      </div>
    );
  }
  return (
    <div className="phrases" role="group" aria-label={t("chat.phrases", "Saved phrases")}>
      {list.map((p) => (
        <button key={p.id} type="button" className="btn ghost" onClick={() => { onPick(p.text); void chatApi().trackSavedPhraseUse(p.id); }}>{p.text}</button>
      ))}
      <button type="button" className="link" onClick={() => setEditing(list.map((p) => p.text).join("\n"))}>{t("chat.phrases_edit", "Edit saved phrases")}</button>
    </div>
  );
}
