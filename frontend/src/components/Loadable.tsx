// The four states every view has: loading, error, empty and filled.
import type { ComponentChildren } from "preact";
import { Progress } from "./Progress";
import { plainError } from "../errors";

export type LoadState<T> = { status: "loading" } | { status: "error"; error: unknown } | { status: "ready"; value: T };

export function Loadable<T>({ state, label, isEmpty, empty, children }: {
  state: LoadState<T>;
  label: string;
  isEmpty?: (value: T) => boolean;
  empty?: ComponentChildren;
  children: (value: T) => ComponentChildren;
}) {
  if (state.status === "loading")
    return (
      <div class="loading" data-testid="loading">
        <span>Loading {label}…</span>
        <Progress label={`Loading ${label}`} />
      </div>
    );
  if (state.status === "error") {
    const plain = plainError(state.error);
    return (
      <div class="error-box" role="alert" data-testid="load-error">
        Could not load {label}: {plain.text}
        {plain.fix ? <> <a href={plain.fix.href}>{plain.fix.label}</a></> : null}
      </div>
    );
  }
  if (isEmpty?.(state.value) && empty !== undefined) return <>{empty}</>;
  return <>{children(state.value)}</>;
}
