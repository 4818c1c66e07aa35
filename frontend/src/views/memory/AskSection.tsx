// Ask your memory: a question answered from the user's own notes and meetings, the answer growing
// as the model writes it, then the passages it was given as numbered sources.
import { useEffect, useRef, useState } from "preact/hooks";
import type { AnswerSource, ChatTurn, TokenEvent } from "../../api";
import { Button } from "../../components/Button";
import { plainError, plainKind } from "../../errors";
import { call, cancelStream, listen, newRequestId, ownToken } from "../../ipc";

// The sources travel as JSON text; anything unreadable counts as none rather than breaking the view.
export function parseSources(text: unknown): AnswerSource[] {
  if (typeof text !== "string") return [];
  try {
    const list = JSON.parse(text);
    return Array.isArray(list) ? list.filter((s) => s && typeof s === "object" && typeof s.sourceN === "number") : [];
  } catch {
    return [];
  }
}

export function AskSection() {
  const [question, setQuestion] = useState("");
  const [useMemory, setUseMemory] = useState(true);
  const [answer, setAnswer] = useState<string | null>(null);
  const [sources, setSources] = useState<AnswerSource[]>([]);
  const [notices, setNotices] = useState<string[]>([]);
  const [history, setHistory] = useState<ChatTurn[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [cutOff, setCutOff] = useState<string | null>(null);
  // Events of the back end are heard only while a question of this view is open, and after its
  // answer until the next question: the answer's last pieces come on the event stream, which may
  // be behind the command's own reply.
  const asking = useRef(false);
  const answered = useRef(false);
  const written = useRef("");
  // The question's request: only its token events are this view's; leaving or stop ends it.
  const current = useRef<string | null>(null);
  const running = useRef(false);
  const stopped = useRef(false);

  useEffect(() => {
    const offs: (() => void)[] = [];
    let gone = false;
    const on = (name: string, handler: (payload: unknown) => void) =>
      void listen(name, (p) => { if (asking.current) handler(p); }).then((u) => { if (gone) u(); else offs.push(u); });
    on("mem:answer_token", (p) => {
      const t: TokenEvent | null = ownToken(p, current.current);
      if (!t) return;
      if (t.done && t.cutOff) setCutOff(t.cutOff);
      if (t.restart && !answered.current) {
        written.current = "";
        setAnswer("");
      }
      if (typeof t.token !== "string" || !t.token) return;
      written.current += t.token;
      setAnswer(written.current);
      // A piece that came after the reply belongs to the answer already kept in the history.
      if (answered.current)
        setHistory((h) => (h.length ? [...h.slice(0, -1), { role: "assistant", content: written.current }] : h));
    });
    on("mem:answer_manifest", (p) => setSources(parseSources(p)));
    on("mem:answer_cloud_failed", (p) =>
      setNotices((n) => [...n, `The cloud answer failed (${String(p)}); answering with the routed model instead.`]));
    on("mem:stage_b_fallback", (p) =>
      setNotices((n) => [...n, `The cloud re-rank failed (${String(p)}); using the closest tags instead.`]));
    return () => {
      gone = true;
      offs.forEach((u) => u());
      if (running.current && current.current) cancelStream(current.current);
    };
  }, []);

  const ask = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    written.current = "";
    setAnswer("");
    setSources([]);
    setNotices([]);
    setCutOff(null);
    asking.current = true;
    answered.current = false;
    const requestId = newRequestId();
    current.current = requestId;
    running.current = true;
    stopped.current = false;
    try {
      const result = await call("mem_answer_query", { query: question, history, useMemory, requestId });
      setSources(parseSources(result));
      const said = written.current;
      setHistory((h) => [...h, { role: "user", content: question }, { role: "assistant", content: said }]);
      answered.current = true;
      setQuestion("");
    } catch (err) {
      asking.current = false;
      // A question stopped before any text came simply has no answer.
      if (!stopped.current) setError(plainError(err).text);  // the question stays in the box
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <section class="memory-section" data-testid="memory-ask">
      <h2>Ask your memory</h2>
      <form class="field memory-ask-form" onSubmit={ask}>
        <textarea aria-label="Question" data-testid="memory-question" rows={2} value={question}
          placeholder="What did we decide about the budget?"
          onInput={(e) => { setQuestion((e.target as HTMLTextAreaElement).value); setError(null); }} />
        <div class="memory-ask-actions">
          <label>
            <input type="checkbox" data-testid="memory-use" checked={useMemory}
              onChange={(e) => setUseMemory((e.target as HTMLInputElement).checked)} />
            {" "}Use my memory
          </label>
          <Button type="submit" variant="primary" busy={busy} data-testid="memory-ask-send">{busy ? "Thinking…" : "Ask"}</Button>
          {busy ? (
            <Button data-testid="memory-ask-stop" onClick={() => {
              stopped.current = true;
              if (current.current) cancelStream(current.current);
            }}>Stop</Button>
          ) : null}
        </div>
      </form>
      {error ? <p class="error-box" role="alert" data-testid="memory-ask-error">{error}</p> : null}
      {notices.map((n, i) => <p key={i} class="notice" role="status" data-testid="memory-ask-notice">{n}</p>)}
      {answer === null ? (
        <p class="status" data-testid="memory-ask-empty">Ask a question about your notes and meetings.</p>
      ) : (
        <div class="memory-answer" aria-live="polite" data-testid="memory-answer" data-done={busy ? "false" : "true"}>
          {answer || (busy ? <span class="status">Thinking…</span> : <span class="status">No answer came back.</span>)}
        </div>
      )}
      {cutOff ? <p class="notice cut-off" role="status" data-testid="memory-answer-cut">{cutOff}</p> : null}
      {sources.length ? (
        <ul class="memory-sources" data-testid="memory-sources">
          {sources.map((s) => (
            <li key={s.sourceN} data-testid="memory-source">[{s.sourceN}] {s.title} ({plainKind(s.kind)})</li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}
