// Vocabulary changes the memory proposes: the pending ones with a count badge, each approved
// (which applies it) or rejected; the adaptive pass can be asked for new ones at once.
import { useEffect, useState } from "preact/hooks";
import type { AdaptiveRunResult, MemSuggestion, SuggestionKind } from "../../api";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { EmptyState } from "../../components/EmptyState";
import { Loadable, type LoadState } from "../../components/Loadable";
import { plainError } from "../../errors";

const KIND_LABELS: Record<SuggestionKind, string> = {
  add_interest: "Add interest",
  add_cluster: "Add cluster",
  add_tag: "Add tag",
  rename_tag: "Rename tag",
  rename_cluster: "Rename cluster",
  deprecate_tag: "Retire tag",
  deprecate_cluster: "Retire cluster",
};

// The proposal's data as one line; data of an unexpected shape is shown as it was stored.
export function describeSuggestion(s: MemSuggestion): string {
  const label = KIND_LABELS[s.kind] ?? s.kind;
  let data: unknown;
  try {
    data = JSON.parse(s.dataJson);
  } catch {
    return `${label}: ${s.dataJson}`;
  }
  const d = (data && typeof data === "object" && !Array.isArray(data) ? data : {}) as Record<string, unknown>;
  const text = (key: string) => (typeof d[key] === "string" ? (d[key] as string) : "");
  if (s.kind.startsWith("add_")) {
    const name = text("display_name") || text("name");
    const description = text("description");
    return `${label} “${name || "(unnamed)"}”${description ? ` — ${description}` : ""}`;
  }
  if (s.kind.startsWith("rename_")) return `${label} ${text("existing_id") || "(none)"} to “${text("new_display_name")}”`;
  return `${label} ${text("existing_id") || "(none)"}`;
}

export function runResultText(r: AdaptiveRunResult): string {
  if (r.skippedReason) return `Nothing to look at: ${r.skippedReason}.`;
  const parts = [r.suggestionsProposed === 1 ? "1 new suggestion" : `${r.suggestionsProposed} new suggestions`];
  if (r.suggestionsDeduped) parts.push(`${r.suggestionsDeduped} left out as recently rejected`);
  return parts.join(", ") + ".";
}

export function SuggestionsSection() {
  const [state, setState] = useState<LoadState<MemSuggestion[]>>({ status: "loading" });
  const [pending, setPending] = useState<number | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [reviewError, setReviewError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [runText, setRunText] = useState<string | null>(null);

  const load = async () => {
    try {
      const [list, count] = await Promise.all([call("mem_suggestions_list", { status: "pending" }), call("mem_suggestions_pending_count", {})]);
      setState({ status: "ready", value: list });
      setPending(count);
    } catch (error) {
      setState({ status: "error", error });
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const review = async (s: MemSuggestion, approve: boolean) => {
    setBusyId(s.id);
    setReviewError(null);
    try {
      await call(approve ? "mem_suggestion_approve" : "mem_suggestion_reject", { id: s.id });
    } catch (e) {
      // The list is read again below, so a suggestion another window settled disappears.
      setReviewError(`Could not ${approve ? "approve" : "reject"} “${describeSuggestion(s)}”: ${plainError(e).text}`);
    } finally {
      setBusyId(null);
      await load();
    }
  };

  const runNow = async () => {
    setRunning(true);
    setRunText(null);
    try {
      setRunText(runResultText(await call("mem_adaptive_run_now", {})));
      await load();
    } catch (e) {
      setRunText(`The look for suggestions failed: ${plainError(e).text}`);
    } finally {
      setRunning(false);
    }
  };

  return (
    <section class="memory-section" data-testid="memory-suggestions">
      <h2>
        Suggestions
        {pending !== null ? (
          <span class="badge" data-testid="suggestions-badge" aria-label={`${pending} pending`}>{pending}</span>
        ) : null}
      </h2>
      <p class="hint">Changes to your vocabulary that the memory proposes from your recent notes and meetings. Nothing changes until you approve.</p>
      <div class="toolbar">
        <Button busy={running} onClick={() => void runNow()} data-testid="suggestions-run-now">
          {running ? "Looking at recent content…" : "Look for suggestions now"}
        </Button>
      </div>
      {runText ? <p class="status" role="status" data-testid="suggestions-run-result">{runText}</p> : null}
      {reviewError ? <p class="error-box" role="alert" data-testid="suggestion-error">{reviewError}</p> : null}
      <Loadable
        state={state}
        label="suggestions"
        isEmpty={(list) => list.length === 0}
        empty={<EmptyState title="No suggestions waiting" testId="suggestions-empty">New ones appear after the weekly look at your memory.</EmptyState>}
      >
        {(list) => (
          <ul class="list" data-testid="suggestions-list">
            {list.map((s) => (
              <li key={s.id} class="list-item suggestion" data-testid="suggestion">
                <div class="suggestion-text">
                  <strong data-testid="suggestion-summary">{describeSuggestion(s)}</strong>
                  {s.rationale ? <p class="hint">{s.rationale}</p> : null}
                </div>
                <div class="toolbar">
                  <Button small variant="primary" busy={busyId === s.id} onClick={() => void review(s, true)} data-testid="suggestion-approve">
                    Approve
                  </Button>
                  <Button small busy={busyId === s.id} onClick={() => void review(s, false)} data-testid="suggestion-reject">
                    Reject
                  </Button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Loadable>
    </section>
  );
}
