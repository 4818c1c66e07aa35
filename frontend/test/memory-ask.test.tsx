// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { AskSection, parseSources } from "../src/views/memory/AskSection";
import { setTransport, type EventHandler, type Transport } from "../src/ipc";

afterEach(cleanup);

// A back end whose answer streams events while the command is pending.
function streamingBackend(script: (emit: (name: string, payload: unknown) => void) => Promise<unknown>) {
  const handlers = new Map<string, Set<EventHandler>>();
  const calls: Record<string, unknown>[] = [];
  const emit = (name: string, payload: unknown) => handlers.get(name)?.forEach((h) => h(payload));
  const transport: Transport = {
    host: "headless",
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      if (command !== "mem_answer_query") throw `Command ${command} not found`;
      calls.push(args);
      return (await script(emit)) as T;
    },
    async listen(name, handler) {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name)!.add(handler);
      return () => handlers.get(name)!.delete(handler);
    },
  };
  setTransport(transport);
  return { calls };
}

const source = (n: number, title: string) => ({ sourceN: n, chunkId: `c${n}`, elementId: `e${n}`, kind: "note_para", title, createdAt: "2026-01-01" });

describe("ask your memory", () => {
  it("grows the answer from its tokens, shows the fallback notices and lists the sources", async () => {
    const sources = JSON.stringify([source(1, "Budget"), source(2, "Plans")]);
    const b = streamingBackend(async (emit) => {
      emit("mem:stage_b_fallback", "no key");
      emit("mem:answer_cloud_failed", "cloud down");
      for (const token of ["The bud", "get is ", "fine."]) emit("mem:answer_token", { token, done: false });
      emit("mem:answer_token", { token: "", done: true });
      emit("mem:answer_manifest", sources);
      return sources;
    });
    render(<AskSection />);
    expect(screen.getByTestId("memory-ask-empty")).toBeTruthy();
    fireEvent.input(screen.getByTestId("memory-question"), { target: { value: "How is the budget?" } });
    fireEvent.submit(screen.getByTestId("memory-question").closest("form")!);
    await waitFor(() => expect(screen.getByTestId("memory-answer").dataset.done).toBe("true"));
    expect(screen.getByTestId("memory-answer").textContent).toBe("The budget is fine.");
    expect(screen.getAllByTestId("memory-ask-notice").map((n) => n.textContent)).toEqual([
      "The cloud re-rank failed (no key); using the closest tags instead.",
      "The cloud answer failed (cloud down); answering with the routed model instead.",
    ]);
    expect(screen.getAllByTestId("memory-source").map((s) => s.textContent)).toEqual(["[1] Budget (note)", "[2] Plans (note)"]);
    expect(b.calls).toEqual([{ query: "How is the budget?", history: [], useMemory: true }]);
  });

  it("keeps the answer's last pieces that come on the event stream after the reply, also in the history", async () => {
    let late!: (name: string, payload: unknown) => void;
    const b = streamingBackend(async (emit) => {
      late = emit;
      emit("mem:answer_token", { token: "The launch p", done: false });
      return "[]";
    });
    render(<AskSection />);
    fireEvent.input(screen.getByTestId("memory-question"), { target: { value: "Where does the plan go?" } });
    fireEvent.submit(screen.getByTestId("memory-question").closest("form")!);
    await waitFor(() => expect(screen.getByTestId("memory-answer").dataset.done).toBe("true"));
    late("mem:answer_token", { token: "lan goes to the team.", done: false });
    await waitFor(() => expect(screen.getByTestId("memory-answer").textContent).toBe("The launch plan goes to the team."));
    fireEvent.input(screen.getByTestId("memory-question"), { target: { value: "And then?" } });
    fireEvent.submit(screen.getByTestId("memory-question").closest("form")!);
    await waitFor(() => expect(b.calls).toHaveLength(2));
    expect(b.calls[1].history).toEqual([
      { role: "user", content: "Where does the plan go?" },
      { role: "assistant", content: "The launch plan goes to the team." },
    ]);
  });

  it("keeps the question on an error and sends the memory switch as set", async () => {
    const b = streamingBackend(async () => { throw "embedding service unavailable: no model"; });
    render(<AskSection />);
    fireEvent.input(screen.getByTestId("memory-question"), { target: { value: "q" } });
    fireEvent.click(screen.getByTestId("memory-use"));
    fireEvent.submit(screen.getByTestId("memory-question").closest("form")!);
    await screen.findByTestId("memory-ask-error");
    expect(screen.getByTestId("memory-ask-error").textContent).toContain("embedding service unavailable");
    expect((screen.getByTestId("memory-question") as HTMLTextAreaElement).value).toBe("q");
    expect(b.calls[0].useMemory).toBe(false);
  });

  it("reads only well-formed source lists", () => {
    expect(parseSources("not json")).toEqual([]);
    expect(parseSources(JSON.stringify({ sourceN: 1 }))).toEqual([]);
    expect(parseSources(42)).toEqual([]);
    expect(parseSources(JSON.stringify([source(1, "A"), null, "x"]))).toEqual([source(1, "A")]);
  });
});
