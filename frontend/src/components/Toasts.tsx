// Short messages in a corner: errors stay until closed, notices leave by themselves.
import { signal } from "@preact/signals";
import { errorText } from "../errors";

export interface Toast { id: number; kind: "error" | "info"; text: string }

export const toasts = signal<Toast[]>([]);
let nextId = 1;

export function dismissToast(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

export function showToast(text: string, kind: Toast["kind"] = "info", ms = 4000): number {
  const id = nextId++;
  toasts.value = [...toasts.value, { id, kind, text }].slice(-5);
  if (kind === "info" && ms > 0) setTimeout(() => dismissToast(id), ms);
  return id;
}

// Shows a failed call as "<what was being done>: <the back end's error>".
export function showError(context: string, error: unknown): number {
  return showToast(`${context}: ${errorText(error)}`, "error");
}

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((t) => (
        <div key={t.id} class={`toast ${t.kind}`} role={t.kind === "error" ? "alert" : "status"} data-testid={`toast-${t.kind}`}>
          <p>{t.text}</p>
          <button type="button" class="btn ghost small" aria-label="Dismiss" onClick={() => dismissToast(t.id)}>×</button>
        </div>
      ))}
    </div>
  );
}
