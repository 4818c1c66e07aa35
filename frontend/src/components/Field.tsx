// A labelled control with an optional hint and a validation message under it.
import type { ComponentChildren } from "preact";
import { useId } from "preact/hooks";

export function Field({ label, hint, error, inline, children, testId }: {
  label: string;
  hint?: string;
  error?: string | null;
  inline?: boolean;
  children: (id: string, describedBy: string | undefined) => ComponentChildren;
  testId?: string;
}) {
  const id = useId();
  const describedBy = [hint ? `${id}-hint` : "", error ? `${id}-error` : ""].filter(Boolean).join(" ") || undefined;
  return (
    <div class={inline ? "field inline" : "field"} data-testid={testId}>
      <label class="label" for={id}>{label}</label>
      <div class="control">{children(id, describedBy)}</div>
      {hint ? <span class="hint" id={`${id}-hint`}>{hint}</span> : null}
      {error ? <span class="field-error" id={`${id}-error`} role="alert">{error}</span> : null}
    </div>
  );
}
