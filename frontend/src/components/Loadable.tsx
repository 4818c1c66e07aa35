// The four states every view has: loading, error, empty and filled.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { Progress } from "./Progress";
import { plainError } from "../errors";

export type LoadState<T> = { status: "loading" } | { status: "error"; error: unknown } | { status: "ready"; value: T };

// Loads `fn` when the component mounts and whenever `deps` change, and again on the returned
// reload; an answer that comes after a newer load began is dropped.
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[] = []): [LoadState<T>, () => void] {
  const [state, setState] = useState<LoadState<T>>({ status: "loading" });
  const [n, setN] = useState(0);
  useEffect(() => {
    let stale = false;
    fn().then((value) => !stale && setState({ status: "ready", value }), (error) => !stale && setState({ status: "error", error }));
    return () => { stale = true; };
  }, [...deps, n]);
  return [state, () => setN((x) => x + 1)];
}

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
