import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

// The rows the settings sections are made of: a labelled switch with its
// explanation, and an action that asks before it runs.

export function SwitchRow({ label, hint, checked, disabled, onChange }: {
  label: string; hint?: string; checked: boolean; disabled?: boolean; onChange(checked: boolean): void;
}) {
  return (
    <label className="row setting-row">
      <input type="checkbox" role="switch" aria-label={label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>
        <strong>{label}</strong>
        {hint && <span className="muted setting-hint">{hint}</span>}
      </span>
    </label>
  );
}

export function SelectRow<T extends string>({ label, value, options, disabled, onChange }: {
  label: string; value: T; options: readonly { value: T; label: string }[]; disabled?: boolean; onChange(value: T): void;
}) {
  return (
    <label className="row setting-row">
      <span><strong>{label}</strong></span>
      <select aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as T)}>
        {options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
      </select>
    </label>
  );
}

/** A button that first asks `question`; the action runs only on "confirm". */
export function ConfirmAction({ label, question, confirm, busy, onConfirm, children }: {
  label: string; question: string; confirm: string; busy?: boolean; onConfirm(): void; children?: ReactNode;
}) {
  const { t } = useTranslation();
  const [asking, setAsking] = useState(false);
  if (!asking) return <button className="row" type="button" disabled={busy} onClick={() => setAsking(true)}>{label}</button>;
  return (
    <div className="row" role="alertdialog" aria-label={question}>
      <span>{question}</span>
      {children}
      <button className="btn" type="button" disabled={busy} onClick={() => { setAsking(false); onConfirm(); }}>{confirm}</button>
      <button className="btn ghost" type="button" disabled={busy} onClick={() => setAsking(false)}>{t("common.cancel", "Cancel")}</button>
    </div>
  );
}
