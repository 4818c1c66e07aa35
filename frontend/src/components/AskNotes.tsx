// "Ask these notes": a question about the notes the user ticks, answered by the on-device model
// or by a provider the user has set up (a key stored, or an address for an Ollama or custom
// server). It starts on the model questions are routed to (the first run's choice), and the
// chat's earlier turns go along with each question.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ChatMessage, Note } from "../api";
import { call } from "../ipc";
import { plainError } from "../errors";
import { Button } from "./Button";

interface Source { id: string; label: string; models: string[] }
const LOCAL: Source = { id: "local", label: "On this computer", models: [] };

// The on-device model and every catalogue provider that has been set up.
async function configuredSources(): Promise<Source[]> {
  let listed;
  try {
    listed = await call("llm_list_cloud_providers");
  } catch {
    return [LOCAL];
  }
  const ready = await Promise.all(listed.map(async (p) => {
    const key = p.keyFormat !== null && await call("llm_has_provider_key", { providerId: p.id }).catch(() => false);
    const url = p.baseUrlEditable ? await call("llm_get_provider_base_url", { providerId: p.id }).catch(() => null) : null;
    return key || (typeof url === "string" && url.trim() !== "");
  }));
  return [LOCAL, ...listed.filter((_, i) => ready[i]).map((p) => ({ id: p.id, label: p.displayName || p.name, models: p.models.map((m) => m.id) }))];
}

export function AskNotes({ notes }: { notes: Note[] }) {
  const [selected, setSelected] = useState<string[]>([]);
  const [message, setMessage] = useState("");
  const [provider, setProvider] = useState("local");
  const [modelId, setModelId] = useState("");
  const [history, setHistory] = useState<ChatMessage[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [sources, setSources] = useState<Source[]>([LOCAL]);
  // Once the user picks a model, the loaded default no longer replaces it.
  const picked = useRef(false);
  // The model last chosen for each source, so switching away and back finds it again.
  const modelFor = useRef<Record<string, string>>({});

  useEffect(() => {
    if (!open) return;
    let gone = false;
    void (async () => {
      const [found, route] = await Promise.all([
        configuredSources(),
        call("llm_router_recommend_for_task", { taskId: "qna" }).catch(() => null),
      ]);
      if (gone) return;
      const chosen = route && route.providerId ? route : null;
      if (chosen && !found.some((s) => s.id === chosen.providerId))
        found.push({ id: chosen.providerId, label: chosen.providerId, models: [] });
      setSources(found);
      if (chosen && !(chosen.providerId in modelFor.current)) modelFor.current[chosen.providerId] = chosen.modelId;
      if (chosen && !picked.current) {
        setProvider(chosen.providerId);
        setModelId(chosen.modelId);
      }
    })();
    return () => { gone = true; };
  }, [open]);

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
      setError(plainError(err).text);  // the question stays in the box, so nothing typed is lost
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
          <select aria-label="Model source" data-testid="ask-notes-source" value={provider} onChange={(e) => {
            picked.current = true;
            const next = (e.target as HTMLSelectElement).value;
            modelFor.current[provider] = modelId;
            setProvider(next);
            setModelId(modelFor.current[next] ?? sources.find((s) => s.id === next)?.models[0] ?? "");
          }}>
            {sources.map((s) => <option key={s.id} value={s.id}>{s.label}</option>)}
          </select>
          <input aria-label="Model id" data-testid="ask-notes-model" list="ask-notes-models"
            placeholder={provider === "local" ? "built-in model" : "model id"} value={modelId}
            onInput={(e) => { picked.current = true; setModelId((e.target as HTMLInputElement).value); }} />
          <datalist id="ask-notes-models">
            {(sources.find((s) => s.id === provider)?.models ?? []).map((m) => <option key={m} value={m} />)}
          </datalist>
          <Button type="submit" variant="primary" busy={busy} data-testid="ask-notes-send">{busy ? "Thinking…" : "Ask"}</Button>
        </div>
        {error ? <span class="field-error" role="alert">{error}</span> : null}
      </form>
    </section>
  );
}
