import { useTranslation } from "react-i18next";

/** A label's translation key with its English text. */
export interface FlagLabel {
  key: string;
  text: string;
}

/** The on/off switches of a filter sheet: one checkbox per flag, in the order given. */
export function FlagChecks<F extends string>({ flags, labels, values, onChange }: {
  flags: readonly F[]; labels: Record<F, FlagLabel>; values: Record<F, boolean>; onChange(flag: F, on: boolean): void;
}) {
  const { t } = useTranslation();
  return (
    <fieldset className="filter-flags">
      {flags.map((flag) => (
        <label key={flag} className="check">
          <input type="checkbox" checked={values[flag]} onChange={(e) => onChange(flag, e.target.checked)} />
          {t(labels[flag].key, labels[flag].text)}
        </label>
      ))}
    </fieldset>
  );
}
