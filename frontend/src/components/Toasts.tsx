// Short messages in a corner. Every message leaves by itself (errors stay longer, and not while
// the pointer or focus is on them), errors leave when the user moves to another view, and a
// cause that is already on screen is not shown twice: its message counts the repeats instead.
import { signal } from "@preact/signals";
import { plainError, type Fix } from "../errors";

export interface Toast { id: number; kind: "error" | "info"; text: string; fix?: Fix; count: number }

export const INFO_MS = 4000;
export const ERROR_MS = 10000;
const MAX_SHOWN = 3;

export const toasts = signal<Toast[]>([]);
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

function stopTimer(id: number): void {
  const t = timers.get(id);
  if (t !== undefined) clearTimeout(t);
  timers.delete(id);
}

function startTimer(id: number, ms: number): void {
  stopTimer(id);
  if (ms > 0) timers.set(id, setTimeout(() => dismissToast(id), ms));
}

export function dismissToast(id: number): void {
  stopTimer(id);
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

// Called when the view changes: an error belongs to the view it happened in.
export function dismissErrors(): void {
  for (const t of toasts.value) if (t.kind === "error") stopTimer(t.id);
  toasts.value = toasts.value.filter((t) => t.kind !== "error");
}

export function showToast(text: string, kind: Toast["kind"] = "info", ms = kind === "error" ? ERROR_MS : INFO_MS, fix?: Fix): number {
  const same = toasts.value.find((t) => t.kind === kind && t.text === text);
  if (same) {
    toasts.value = toasts.value.map((t) => (t === same ? { ...t, count: t.count + 1 } : t));
    startTimer(same.id, ms);
    return same.id;
  }
  const id = nextId++;
  const next = [...toasts.value, { id, kind, text, fix, count: 1 }];
  for (const dropped of next.slice(0, -MAX_SHOWN)) stopTimer(dropped.id);
  toasts.value = next.slice(-MAX_SHOWN);
  startTimer(id, ms);
  return id;
}

// Shows a failed call as "<what was being done>: <the cause in plain words>", with a link to
// where the cause can be put right. The same cause from two places shows once.
export function showError(context: string, error: unknown): number {
  const plain = plainError(error);
  const same = toasts.value.find((t) => t.kind === "error" && t.text.endsWith(`: ${plain.text}`));
  return showToast(same ? same.text : `${context}: ${plain.text}`, "error", ERROR_MS, plain.fix);
}

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((t) => (
        <div key={t.id} class={`toast ${t.kind}`} role={t.kind === "error" ? "alert" : "status"} data-testid={`toast-${t.kind}`}
          onMouseEnter={() => stopTimer(t.id)} onMouseLeave={() => startTimer(t.id, INFO_MS)}
          onFocusIn={() => stopTimer(t.id)} onFocusOut={() => startTimer(t.id, INFO_MS)}>
          <p>
            {t.text}
            {t.count > 1 ? <span class="toast-count" data-testid="toast-count"> (×{t.count})</span> : null}
            {t.fix ? <> <a href={t.fix.href} onClick={() => dismissToast(t.id)} data-testid="toast-fix">{t.fix.label}</a></> : null}
          </p>
          <button type="button" class="btn ghost small" aria-label="Dismiss" onClick={() => dismissToast(t.id)}>×</button>
        </div>
      ))}
    </div>
  );
}
