import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { ScreenFrame } from "../../components/FullScreen";
import { LIMITS, newRule, TRIGGERS, type AutomationAction, type AutomationRule, type Trigger } from "../../lib/automationRules";
import { automationSync } from "../../state/automationSync";
import { SwitchRow } from "./components/SettingRows";

// Chat automation: rules that answer, block or share an album when a chat
// starts, a tap arrives or a message comes in; and the forbidden words.

const TRIGGER_LABELS: Record<Trigger, { key: string; text: string }> = {
  new_chat: { key: "automation.trigger_new_chat", text: "A new chat starts" },
  tap_received: { key: "automation.trigger_tap", text: "I receive a tap" },
  message_received: { key: "automation.trigger_message", text: "I receive a message" },
};

function RuleEditor({ rule, onChange, onDelete }: { rule: AutomationRule; onChange(rule: AutomationRule): void; onDelete(): void }) {
  const { t } = useTranslation();
  const setAction = (i: number, action: AutomationAction) => onChange({ ...rule, actions: rule.actions.map((a, j) => (j === i ? action : a)) });
  const name = rule.name || t("automation.unnamed", "Rule");
  return (
    <fieldset className="list automation-rule" aria-label={name}>
      <legend>{name}</legend>
      <SwitchRow label={t("automation.enabled", "On")} checked={rule.enabled} onChange={(enabled) => onChange({ ...rule, enabled })} />
      <label className="row">
        {t("automation.name", "Name")}
        <input aria-label={t("automation.name", "Name")} value={rule.name} maxLength={LIMITS.name} onChange={(e) => onChange({ ...rule, name: e.target.value })} />
      </label>
      <div className="row" role="group" aria-label={t("automation.when", "When")}>
        {TRIGGERS.map((trigger) => (
          <label key={trigger}>
            <input type="checkbox" checked={rule.triggers.includes(trigger)}
              onChange={(e) => onChange({ ...rule, triggers: e.target.checked ? [...rule.triggers, trigger] : rule.triggers.filter((x) => x !== trigger) })} />
            {t(TRIGGER_LABELS[trigger].key, TRIGGER_LABELS[trigger].text)}
          </label>
        ))}
      </div>
      {rule.actions.map((action, i) => (
        <div key={i} className="row">
          {action.type === "send_message" ? (
            <>
              <label>
                {t("automation.reply", "Reply")}
                <textarea aria-label={t("automation.reply", "Reply")} value={action.text ?? ""} maxLength={LIMITS.text} onChange={(e) => setAction(i, { ...action, text: e.target.value })} />
              </label>
              <label>
                {t("automation.delay", "After (seconds)")}
                <input aria-label={t("automation.delay", "After (seconds)")} type="number" min={0} max={LIMITS.delay} value={action.delaySeconds ?? 0}
                  onChange={(e) => setAction(i, { ...action, delaySeconds: Number(e.target.value) })} />
              </label>
            </>
          ) : action.type === "block" ? (
            <span>{t("automation.action_block", "Block the profile")}</span>
          ) : (
            <span>{t("automation.action_share", "Share the album {{name}}", { name: action.albumName ?? "" })}</span>
          )}
          <button type="button" className="link" onClick={() => onChange({ ...rule, actions: rule.actions.filter((_, j) => j !== i) })}>{t("common.remove", "Remove")}</button>
        </div>
      ))}
      {rule.actions.length < LIMITS.actions && (
        <div className="field-row">
          <button type="button" className="btn ghost" onClick={() => onChange({ ...rule, actions: [...rule.actions, { type: "send_message", text: "", delaySeconds: 0 }] })}>
            {t("automation.add_reply", "Add a reply")}
          </button>
          <button type="button" className="btn ghost" onClick={() => onChange({ ...rule, actions: [...rule.actions, { type: "block" }] })}>{t("automation.add_block", "Add blocking")}</button>
        </div>
      )}
      <button type="button" className="btn ghost" onClick={onDelete}>{t("automation.delete_rule", "Delete rule")}</button>
    </fieldset>
  );
}

export function AutomationSettingsScreen() {
  const { t } = useTranslation();
  const sync = automationSync();
  const state = useSyncExternalStore(sync.state.subscribe, sync.state.get);
  const [draft, setDraft] = useState(state.rules);
  const [words, setWords] = useState(state.forbiddenWords);
  // The rules the service hands back replace the draft once they differ.
  useEffect(() => setDraft(state.rules), [state.rules]);
  useEffect(() => setWords(state.forbiddenWords), [state.forbiddenWords]);
  const dirty = JSON.stringify(draft) !== JSON.stringify(state.rules) || words !== state.forbiddenWords;
  return (
    <ScreenFrame title={t("settings.automation", "Automation")}>
      {draft.length === 0 && <p className="screen-empty">{t("automation.empty", "No rules yet.")}</p>}
      {draft.map((rule) => (
        <RuleEditor key={rule.id} rule={rule} onChange={(r) => setDraft(draft.map((x) => (x.id === rule.id ? r : x)))}
          onDelete={() => setDraft(draft.filter((x) => x.id !== rule.id))} />
      ))}
      {draft.length < LIMITS.rules && <button type="button" className="btn ghost" onClick={() => setDraft([...draft, newRule()])}>{t("automation.add_rule", "Add rule")}</button>}
      <section className="list" aria-label={t("automation.words_title", "Forbidden words")}>
        <label className="form-field">
          {t("automation.words_title", "Forbidden words")}
          <textarea aria-label={t("automation.words_title", "Forbidden words")} value={words} maxLength={LIMITS.words} rows={3}
            placeholder={t("automation.words_hint", "Words separated by commas")} onChange={(e) => setWords(e.target.value)} />
        </label>
      </section>
      <div className="field-row">
        <button type="button" className="btn" disabled={!dirty} onClick={() => void sync.edit({ rules: draft, forbiddenWords: words })}>{t("common.save", "Save")}</button>
        <span className="muted" role="status">{state.sync === "dirty" ? t("automation.not_sent", "Saved on this device; not sent yet.") : ""}</span>
      </div>
    </ScreenFrame>
  );
}
