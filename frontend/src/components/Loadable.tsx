// The four states every view has: loading, error, empty and filled.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Progress } from "./Progress";
import { plainError } from "../errors";
import { isUnreachable, watchProgramBack } from "../ipc";

export type LoadState<T> = { status: "loading" } | { status: "error"; error: unknown } | { status: "ready"; value: T };

const sameDeps = (a: unknown[] | null, b: unknown[]) => a !== null && a.length === b.length && a.every((x, i) => Object.is(x, b[i]));

// Loads `fn` when the component mounts and whenever `deps` change, and again on the returned
// reload; an answer that comes after a newer load began is dropped. While the program is not
// running, what was loaded for the same `deps` stays shown; everything is loaded again when the
// program answers again (what it did meanwhile, such as a transcription it finished, shows).
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[] = []): [LoadState<T>, () => void] {
  const [state, setState] = useState<LoadState<T>>({ status: "loading" });
  const [n, setN] = useState(0);
  const loadedFor = useRef<unknown[] | null>(null);
  useEffect(() => {
    let stale = false;
    fn().then((value) => {
      if (stale) return;
      loadedFor.current = deps;
      setState({ status: "ready", value });
    }, (error) => {
      if (stale) return;
      const keep = isUnreachable(error) && sameDeps(loadedFor.current, deps);
      setState((s) => (keep && s.status === "ready" ? s : { status: "error", error }));
    });
    return () => { stale = true; };
  }, [...deps, n]);
  useEffect(() => watchProgramBack(() => setN((x) => x + 1)), []);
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
