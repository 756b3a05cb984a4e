import { useId, type ReactNode } from "react";

// A form control with its visible label above it and, when there is one, its
// error below it, tied to the control so assistive technology reads both.

export interface FieldProps {
  id: string;
  "aria-describedby"?: string;
  "aria-invalid"?: true;
}

export function FormField({ label, error, children }: { label: string; error?: ReactNode; children: (props: FieldProps) => ReactNode }) {
  const id = useId();
  const errorId = `${id}-error`;
  return (
    <div className="form-field">
      <label htmlFor={id}>{label}</label>
      {children({ id, ...(error ? { "aria-describedby": errorId, "aria-invalid": true as const } : {}) })}
      {error && <p id={errorId} className="field-error" role="alert">{error}</p>}
    </div>
  );
}
