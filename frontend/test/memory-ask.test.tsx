// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { AskSection, parseSources } from "../src/views/memory/AskSection";
import { setTransport, type EventHandler, type Transport } from "../src/ipc";

afterEach(cleanup);

type Emit = (name: string, payload: unknown) => void;

// A back end whose answer streams events while the command is pending. `token` makes a token
// event of the question being answered, as the back end tags it with the request's id.
function streamingBackend(script: (emit: Emit, token: (text: string, done?: boolean, extra?: object) => unknown) => Promise<unknown>) {
  const handlers = new Map<string, Set<EventHandler>>();
  const calls: Record<string, unknown>[] = [];
  const cancels: unknown[] = [];
  const emit = (name: string, payload: unknown) => handlers.get(name)?.forEach((h) => h(payload));
  const transport: Transport = {
    host: "headless",
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      if (command === "llm_cancel_stream") {
        cancels.push(args.requestId);
        return true as T;
      }
      if (command !== "mem_answer_query") throw `Command ${command} not found`;
      calls.push(args);
      const token = (text: string, done = false, extra: object = {}) => ({ token: text, done, requestId: args.requestId, ...extra });
      return (await script(emit, token)) as T;
    },
    async listen(name, handler) {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name)!.add(handler);
      return () => handlers.get(name)!.delete(handler);
    },
  };
  setTransport(transport);
  return { calls, cancels, emit };
}

const source = (n: number, title: string) => ({ sourceN: n, chunkId: `c${n}`, elementId: `e${n}`, kind: "note_para", title, createdAt: "2026-01-01" });

describe("ask your memory", () => {
  it("grows the answer from its tokens, shows the fallback notices and lists the sources", async () => {
    const sources = JSON.stringify([source(1, "Budget"), source(2, "Plans")]);
    const b = streamingBackend(async (emit, token) => {
      emit("mem:stage_b_fallback", "no key");
      emit("mem:answer_cloud_failed", "cloud down");
      for (const t of ["The bud", "get is ", "fine."]) emit("mem:answer_token", token(t));
      emit("mem:answer_token", token("", true));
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
    expect(b.calls).toEqual([{ query: "How is the budget?", history: [], useMemory: true, requestId: expect.any(String) }]);
  });

  it("keeps the answer's last pieces that come on the event stream after the reply, also in the history", async () => {
    let late!: () => void;
    const b = streamingBackend(async (emit, token) => {
      late = () => emit("mem:answer_token", token("lan goes to the team."));
      emit("mem:answer_token", token("The launch p"));
      return "[]";
    });
    render(<AskSection />);
    fireEvent.input(screen.getByTestId("memory-question"), { target: { value: "Where does the plan go?" } });
    fireEvent.submit(screen.getByTestId("memory-question").closest("form")!);
    await waitFor(() => expect(screen.getByTestId("memory-answer").dataset.done).toBe("true"));
    late();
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

  it("says in plain words that the model server is not running, with the detail after", async () => {
    streamingBackend(async () => {
      throw "Streaming error: Failed to send streaming request to OpenAI-compatible endpoint: error trying to connect: tcp connect error: connection refused";
    });
    render(<AskSection />);
    fireEvent.input(screen.getByTestId("memory-question"), { target: { value: "q" } });
    fireEvent.submit(screen.getByTestId("memory-question").closest("form")!);
    const shown = (await screen.findByTestId("memory-ask-error")).textContent ?? "";
    expect(shown).toBe("Nothing answered at the server's address: the server is not running, or the address is wrong. (Details: connection refused.)");
  });

  it("takes only its own request's tokens, shows a cut-off answer as such, and stops its request on leaving", async () => {
    let release!: () => void;
    const b = streamingBackend(async (emit, token) => {
      // Another view's answer streams on the same event at the same time.
      emit("mem:answer_token", { token: "Other answer ", done: false, requestId: "someone-else" });
      emit("mem:answer_token", { token: "untagged ", done: false });
      emit("mem:answer_token", token("Half an ans"));
      emit("mem:answer_token", { token: "wer", done: true, requestId: "someone-else" });
      emit("mem:answer_token", token("wer", true, { cutOff: "[Answer cut off: the model did not finish within its time limit.]" }));
      await new Promise<void>((r) => (release = r));
      return "[]";
    });
    const view = render(<AskSection />);
    fireEvent.input(screen.getByTestId("memory-question"), { target: { value: "q" } });
    fireEvent.submit(screen.getByTestId("memory-question").closest("form")!);
    await waitFor(() => expect(screen.getByTestId("memory-answer").textContent).toBe("Half an answer"));
    expect(screen.getByTestId("memory-answer-cut").textContent).toContain("cut off");

    // Stop sends the cancel for this request; leaving while it runs sends it too.
    fireEvent.click(screen.getByTestId("memory-ask-stop"));
    expect(b.cancels).toEqual([b.calls[0].requestId]);
    view.unmount();
    await waitFor(() => expect(b.cancels).toEqual([b.calls[0].requestId, b.calls[0].requestId]));
    release();
  });

  it("reads only well-formed source lists", () => {
    expect(parseSources("not json")).toEqual([]);
    expect(parseSources(JSON.stringify({ sourceN: 1 }))).toEqual([]);
    expect(parseSources(42)).toEqual([]);
    expect(parseSources(JSON.stringify([source(1, "A"), null, "x"]))).toEqual([source(1, "A")]);
  });
});
