// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { describeSuggestion, SuggestionsSection } from "../src/views/memory/SuggestionsSection";
import { PROMPT_TEST_EVENT, PromptsSection } from "../src/views/memory/PromptsSection";
import { setTransport, type EventHandler, type Transport } from "../src/ipc";
import type { MemSuggestion } from "../src/api";
import { fakeBackend } from "./fake-backend";

afterEach(cleanup);

const suggestion = (over: Partial<MemSuggestion> = {}): MemSuggestion => ({
  id: "s1", kind: "add_tag", dataJson: JSON.stringify({ name: "budgeting", display_name: "Budgeting" }), rationale: "Seen in five notes",
  status: "pending", proposedAt: "2026-05-01T10:00:00+00:00", reviewedAt: null, ...over,
});

// A back end whose handlers may emit events to the page while they answer.
function streamingBackend(handlers: Record<string, (args: Record<string, any>, emit: (name: string, payload: unknown) => void) => unknown>) {
  const listeners = new Map<string, Set<EventHandler>>();
  const calls: { command: string; args: Record<string, any> }[] = [];
  const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((h) => h(payload));
  const transport: Transport = {
    host: "headless",
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ command, args: args as Record<string, any> });
      const h = handlers[command];
      if (!h) throw `Command ${command} not found`;
      return (await h(args as Record<string, any>, emit)) as T;
    },
    async listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(handler);
      return () => listeners.get(name)!.delete(handler);
    },
  };
  setTransport(transport);
  return { calls, named: (command: string) => calls.filter((c) => c.command === command) };
}

describe("memory suggestions", () => {
  it("shows the pending ones with their count, and approving one lowers the badge", async () => {
    let list = [suggestion(), suggestion({ id: "s2", kind: "deprecate_tag", dataJson: JSON.stringify({ existing_id: "t9" }), rationale: "" })];
    const b = fakeBackend({
      mem_suggestions_list: () => list,
      mem_suggestions_pending_count: () => list.length,
      mem_suggestion_approve: ({ id }) => { list = list.filter((s) => s.id !== id); return null; },
    });
    render(<SuggestionsSection />);
    await waitFor(() => expect(screen.getByTestId("suggestions-badge").textContent).toBe("2"));
    expect(screen.getAllByTestId("suggestion-summary").map((e) => e.textContent)).toEqual(["Add tag “Budgeting”", "Retire tag t9"]);
    fireEvent.click(screen.getAllByTestId("suggestion-approve")[0]);
    await waitFor(() => expect(screen.getByTestId("suggestions-badge").textContent).toBe("1"));
    expect(b.named("mem_suggestion_approve").map((c) => c.args)).toEqual([{ id: "s1" }]);
    expect(b.named("mem_suggestions_list")[0].args).toEqual({ status: "pending" });
  });

  it("keeps a refused review visible and re-reads the list", async () => {
    let list = [suggestion()];
    fakeBackend({
      mem_suggestions_list: () => list,
      mem_suggestions_pending_count: () => list.length,
      mem_suggestion_reject: () => { list = []; throw "suggestion not found or not pending: s1"; },
    });
    render(<SuggestionsSection />);
    fireEvent.click(await screen.findByTestId("suggestion-reject"));
    expect((await screen.findByTestId("suggestion-error")).textContent).toContain("suggestion not found or not pending: s1");
    await screen.findByTestId("suggestions-empty");
    expect(screen.getByTestId("suggestions-badge").textContent).toBe("0");
  });

  it("runs the adaptive pass on demand and says what it found", async () => {
    let list: MemSuggestion[] = [];
    fakeBackend({
      mem_suggestions_list: () => list,
      mem_suggestions_pending_count: () => list.length,
      mem_adaptive_run_now: () => { list = [suggestion()]; return { suggestionsProposed: 1, suggestionsDeduped: 2, skippedReason: null }; },
    });
    render(<SuggestionsSection />);
    await screen.findByTestId("suggestions-empty");
    fireEvent.click(screen.getByTestId("suggestions-run-now"));
    expect((await screen.findByTestId("suggestions-run-result")).textContent).toBe("1 new suggestion, 2 left out as recently rejected.");
    await waitFor(() => expect(screen.getByTestId("suggestions-badge").textContent).toBe("1"));
  });

  it("describes data of any shape without failing", () => {
    expect(describeSuggestion(suggestion({ dataJson: "{broken" }))).toBe("Add tag: {broken");
    expect(describeSuggestion(suggestion({ dataJson: "[1,2]" }))).toBe("Add tag “(unnamed)”");
    expect(describeSuggestion(suggestion({ kind: "rename_cluster", dataJson: JSON.stringify({ existing_id: "c1", new_display_name: 5 }) })))
      .toBe("Rename cluster c1 to “”");
  });
});

describe("memory prompts", () => {
  const detail = (over: Record<string, unknown> = {}) => ({
    id: "tagging", label: "Chunk Tagger", description: "Tags chunks.", activeTemplate: "Built {chunk_text}\n", defaultTemplate: "Built {chunk_text}\n",
    isOverridden: false, placeholders: ["{identity_descriptor}", "{chunk_text}"], version: 0, ...over,
  });

  it("saves, shows the save error, reverts, and streams a try", async () => {
    let current = detail();
    const b = streamingBackend({
      mem_prompt_list: () => [{ id: "tagging", label: "Chunk Tagger", description: "Tags chunks.", isOverridden: current.isOverridden, placeholders: current.placeholders }],
      mem_prompt_get: () => current,
      mem_prompt_save_override: ({ template }) => {
        if (!template.includes("{")) throw "template for 'tagging' must contain at least one of: {identity_descriptor}, {chunk_text}";
        current = detail({ activeTemplate: template, isOverridden: true, version: (current.version as number) + 1 });
        return null;
      },
      mem_prompt_revert: () => { current = detail(); return null; },
      mem_prompt_test: (_args, emit) => {
        emit(PROMPT_TEST_EVENT, { token: "{\"tags\"", done: false });
        emit(PROMPT_TEST_EVENT, { token: ": []}", done: false });
        emit(PROMPT_TEST_EVENT, { token: "", done: true });
        return { promptId: "tagging", renderedPrompt: "r", rawOutput: "{\"tags\": []}", latencyMs: 42 };
      },
    });
    render(<PromptsSection />);
    const template = (await screen.findByTestId("prompt-template")) as HTMLTextAreaElement;
    expect(screen.getByTestId("prompt-version").textContent).toBe("The built-in prompt is in use.");

    fireEvent.input(template, { target: { value: "no placeholders" } });
    fireEvent.click(screen.getByTestId("prompt-save"));
    expect((await screen.findByTestId("prompt-save-error")).textContent).toContain("must contain at least one of");
    expect(template.value).toBe("no placeholders");

    fireEvent.input(template, { target: { value: "Mine {chunk_text}" } });
    fireEvent.click(screen.getByTestId("prompt-save"));
    await waitFor(() => expect(screen.getByTestId("prompt-version").textContent).toBe("Your version 1 is in use."));
    await screen.findByTestId("prompt-edited");

    fireEvent.input(screen.getByTestId("prompt-value-chunk_text"), { target: { value: "The budget" } });
    fireEvent.click(screen.getByTestId("prompt-try"));
    expect((await screen.findByTestId("prompt-test-result")).textContent).toBe("Answered in 42 ms.");
    expect(screen.getByTestId("prompt-stream").textContent).toBe("{\"tags\": []}");
    expect(b.named("mem_prompt_test")[0].args).toEqual({ input: { promptId: "tagging", substitutions: { chunk_text: "The budget" }, overrideTemplate: null } });

    fireEvent.click(screen.getByTestId("prompt-revert"));
    await waitFor(() => expect(screen.getByTestId("prompt-version").textContent).toBe("The built-in prompt is in use."));
    expect((screen.getByTestId("prompt-template") as HTMLTextAreaElement).value).toBe("Built {chunk_text}\n");
  });
});
