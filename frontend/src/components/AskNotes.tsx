// "Ask these notes": a question about the notes the user ticks, answered by the on-device model
// or by a cloud model the user names. The chat's earlier turns go along with each question.
import { useState } from "preact/hooks";
import type { ChatMessage, Note } from "../api";
import { call } from "../ipc";
import { errorText } from "../errors";
import { Button } from "./Button";

export function AskNotes({ notes }: { notes: Note[] }) {
  const [selected, setSelected] = useState<string[]>([]);
  const [message, setMessage] = useState("");
  const [provider, setProvider] = useState("local");
  const [modelId, setModelId] = useState("");
  const [history, setHistory] = useState<ChatMessage[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);

  const toggle = (id: string) => setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  const ask = async (e: Event) => {
    e.preventDefault();
    if (!selected.length) { setError("Tick at least one note to ask about."); return; }
    if (!message.trim()) { setError("Type a question."); return; }
    setBusy(true);
    setError(null);
    try {
      const reply = await call("llm_chat_notes", {
        noteIds: selected, meetingIds: [], message, history,
        provider: provider === "local" ? null : provider.trim() || null,
        modelId: modelId.trim() || null,
      });
      setHistory([...history, { role: "user", content: message }, { role: "assistant", content: reply.response }]);
      setMessage("");
    } catch (err) {
      setError(errorText(err));  // the question stays in the box, so nothing typed is lost
    } finally {
      setBusy(false);
    }
  };

  if (!open)
    return (
      <section class="ask-notes" data-testid="ask-notes">
        <Button onClick={() => setOpen(true)} data-testid="ask-notes-open">Ask these notes</Button>
      </section>
    );
  return (
    <section class="ask-notes" data-testid="ask-notes" aria-label="Ask these notes">
      <h3>Ask these notes</h3>
      {notes.length ? (
        <div class="ask-notes-pick">
          {notes.map((n) => (
            <label key={n.id}>
              <input type="checkbox" checked={selected.includes(n.id)} onChange={() => toggle(n.id)} data-testid="ask-note-pick" />
              {" "}{n.title || "Untitled note"}
            </label>
          ))}
        </div>
      ) : <p class="status">Make a note first; then you can ask about it here.</p>}
      {history.length ? (
        <ol class="ask-notes-history" data-testid="ask-notes-history">
          {history.map((m, i) => <li key={i} class={m.role}><strong>{m.role === "user" ? "You" : "Answer"}:</strong> {m.content}</li>)}
        </ol>
      ) : null}
      <form class="field" onSubmit={ask}>
        <textarea aria-label="Question" data-testid="ask-notes-question" value={message} rows={2}
          onInput={(e) => { setMessage((e.target as HTMLTextAreaElement).value); setError(null); }} />
        <div class="ask-notes-model">
          <select aria-label="Model source" value={provider} onChange={(e) => setProvider((e.target as HTMLSelectElement).value)}>
            <option value="local">On this computer</option>
            <option value="anthropic">Anthropic</option>
            <option value="openai">OpenAI</option>
            <option value="google">Google</option>
            <option value="ollama">Ollama</option>
            <option value="openrouter">OpenRouter</option>
          </select>
          <input aria-label="Model id" placeholder={provider === "local" ? "built-in model" : "model id"} value={modelId}
            onInput={(e) => setModelId((e.target as HTMLInputElement).value)} />
          <Button type="submit" variant="primary" busy={busy} data-testid="ask-notes-send">{busy ? "Thinking…" : "Ask"}</Button>
        </div>
        {error ? <span class="field-error" role="alert">{error}</span> : null}
      </form>
    </section>
  );
}
