// How a routed model call ended, for the screens that show it: a budget stop (its message is for
// the user), a call queued for a later retry (with the local model one could switch to), or a
// plain failure.
import { errorText, plainError, plainProvider } from "./errors";
import { call } from "./ipc";

export type RouterOutcome =
  | { kind: "budget"; blocked: boolean; message: string }
  | { kind: "queued"; queuedId: number | null; fallbackLabel: string | null; providerId?: string | null; cause?: string | null }
  | { kind: "error"; message: string };

export function routerOutcome(e: unknown): RouterOutcome {
  const text = errorText(e);
  if (text.startsWith("BUDGET_WARN: ")) return { kind: "budget", blocked: false, message: text.slice(13) };
  if (text.startsWith("BUDGET_BLOCKED: ")) return { kind: "budget", blocked: true, message: text.slice(16) };
  if (text.startsWith("OFFLINE_FAILURE:")) {
    try {
      const notice = JSON.parse(text.slice(16)) as { queuedId?: number; providerId?: string; originalError?: string; localFallback?: { plainLabel?: string } | null };
      return {
        kind: "queued", queuedId: typeof notice.queuedId === "number" ? notice.queuedId : null, fallbackLabel: notice.localFallback?.plainLabel ?? null,
        providerId: typeof notice.providerId === "string" && notice.providerId ? notice.providerId : null,
        cause: typeof notice.originalError === "string" && notice.originalError.trim() ? notice.originalError : null,
      };
    } catch {
      return { kind: "queued", queuedId: null, fallbackLabel: null };
    }
  }
  return { kind: "error", message: text };
}

// One line for a notice under the button that started the call.
export function outcomeText(o: RouterOutcome): string {
  if (o.kind === "budget") return o.message;
  if (o.kind === "queued") {
    // Why the call waits, and when it goes out again.
    const provider = o.providerId ? plainProvider(o.providerId) : "the model service";
    const why = o.cause ? ` ${plainError(o.cause).text.replace(/([^.!?)])$/, "$1.")}` : "";
    const fallback = o.fallbackLabel ? ` You can switch this task to ${o.fallbackLabel} (on this computer) in Settings → AI.` : "";
    return `Queued for retry: the call to ${provider} did not go through.${why} It is sent again by itself when ${provider} can be reached.${fallback}`;
  }
  return o.message;
}

export const TASKS: { id: "tagging" | "summarization" | "qna" | "memoryRetrieval" | "noteExpansion"; label: string }[] = [
  { id: "tagging", label: "Tagging" },
  { id: "summarization", label: "Summaries and reports" },
  { id: "qna", label: "Questions and chat" },
  { id: "memoryRetrieval", label: "Memory search" },
  { id: "noteExpansion", label: "Note expansion" },
];

// A task id as the back end writes it ("qna", "memoryRetrieval", "memory_retrieval"), as its label.
export function taskLabel(id: string): string {
  const key = id.replace(/[_\s-]/g, "").toLowerCase();
  return TASKS.find((t) => t.id.toLowerCase() === key)?.label ?? id;
}

export function usd(v: number): string {
  return `$${(Number.isFinite(v) ? v : 0).toFixed(2)}`;
}

// Makes one provider and model the answer to every task: the stored choice (`llm_set_active`)
// and a pinned route per task, which is what the router reads. A provider the router cannot
// recommend by itself (an Ollama server, a custom server) only works this way.
export async function pinModelForEveryTask(providerId: string, modelId: string): Promise<void> {
  await call("llm_set_active", { providerId, modelId });
  for (const t of TASKS) await call("llm_router_set_routing", { taskId: t.id, providerId, modelId, useRecommendation: false });
}

// Lets the recommendation choose again for every task (keys and local models decide).
export async function recommendForEveryTask(): Promise<void> {
  await call("llm_router_reset_routing");
}

// Where an Ollama server is looked for when the user has set no address.
export const DEFAULT_OLLAMA_URL = "http://127.0.0.1:11434";
