// The memory's prompts: pick one, see its built-in and active template, save an override (the
// back end checks its placeholders), revert to the built-in one, and try it on the local model
// while the answer streams in.
import { useEffect, useState } from "preact/hooks";
import type { PromptDetail, PromptListing, PromptTestResult } from "../../api";
import { call, listen } from "../../ipc";
import { Button } from "../../components/Button";
import { EmptyState } from "../../components/EmptyState";
import { Loadable, type LoadState } from "../../components/Loadable";
import { showToast } from "../../components/Toasts";
import { plainError } from "../../errors";

export const PROMPT_TEST_EVENT = "mem_prompt_test_token";

function PromptEditor({ promptId, onChanged }: { promptId: string; onChanged: () => void }) {
  const [state, setState] = useState<LoadState<PromptDetail>>({ status: "loading" });
  const [draft, setDraft] = useState("");
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [values, setValues] = useState<Record<string, string>>({});
  const [testing, setTesting] = useState(false);
  const [streamed, setStreamed] = useState("");
  const [result, setResult] = useState<PromptTestResult | null>(null);
  const [testError, setTestError] = useState<string | null>(null);

  const load = async () => {
    try {
      const detail = await call("mem_prompt_get", { promptId });
      setState({ status: "ready", value: detail });
      setDraft(detail.activeTemplate);
    } catch (error) {
      setState({ status: "error", error });
    }
  };
  useEffect(() => {
    setState({ status: "loading" });
    setSaveError(null);
    setResult(null);
    setStreamed("");
    setTestError(null);
    setValues({});
    void load();
  }, [promptId]);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    void listen(PROMPT_TEST_EVENT, (payload) => {
      const p = payload as { token?: unknown; done?: unknown };
      if (p && p.done === false && typeof p.token === "string") setStreamed((s) => s + p.token);
    }).then((u) => {
      if (gone) u();
      else unlisten = u;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // Saving and reverting both change the active template, then show it anew.
  const change = async (send: () => Promise<unknown>, done: string) => {
    setSaving(true);
    setSaveError(null);
    try {
      await send();
      showToast(done);
      await load();
      onChanged();
    } catch (e) {
      setSaveError(plainError(e).text);
    } finally {
      setSaving(false);
    }
  };
  const save = () => change(() => call("mem_prompt_save_override", { promptId, template: draft }), "Saved the prompt.");
  const revert = () => change(() => call("mem_prompt_revert", { promptId }), "Back to the built-in prompt.");
  const tryIt = async (detail: PromptDetail) => {
    setTesting(true);
    setStreamed("");
    setResult(null);
    setTestError(null);
    const substitutions: Record<string, string> = {};
    for (const [key, value] of Object.entries(values)) if (value !== "") substitutions[key] = value;
    try {
      setResult(
        await call("mem_prompt_test", {
          input: { promptId, substitutions, overrideTemplate: draft !== detail.activeTemplate ? draft : null },
        }),
      );
    } catch (e) {
      setTestError(plainError(e).text);
    } finally {
      setTesting(false);
    }
  };

  return (
    <Loadable state={state} label="the prompt">
      {(detail) => (
        <div class="prompt-editor" data-testid="prompt-editor">
          <p class="hint">{detail.description}</p>
          <p class="status" data-testid="prompt-version">
            {detail.isOverridden ? `Your version ${detail.version} is in use.` : "The built-in prompt is in use."}
          </p>
          <label class="field">
            <span class="label">Template in use</span>
            <textarea rows={12} value={draft} onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)} data-testid="prompt-template" />
            <span class="hint">Keep at least one of: {detail.placeholders.join(", ")}</span>
          </label>
          {saveError ? <p class="error-box" role="alert" data-testid="prompt-save-error">{saveError}</p> : null}
          <div class="toolbar">
            <Button variant="primary" busy={saving} disabled={draft === detail.activeTemplate} onClick={() => void save()} data-testid="prompt-save">
              Save
            </Button>
            <Button busy={saving} disabled={!detail.isOverridden} onClick={() => void revert()} data-testid="prompt-revert">
              Revert to built-in
            </Button>
            <Button variant="ghost" disabled={draft === detail.activeTemplate} onClick={() => setDraft(detail.activeTemplate)}>
              Discard changes
            </Button>
          </div>
          <details>
            <summary>Built-in template</summary>
            <pre class="prompt-default" data-testid="prompt-default">{detail.defaultTemplate}</pre>
          </details>
          <fieldset class="prompt-try">
            <legend>Try it on the local model</legend>
            {detail.placeholders.map((ph) => {
              const key = ph.replace(/^\{|\}$/g, "");
              return (
                <label class="field" key={key}>
                  <span class="label">{ph}</span>
                  <input
                    value={values[key] ?? ""}
                    onInput={(e) => setValues({ ...values, [key]: (e.target as HTMLInputElement).value })}
                    data-testid={`prompt-value-${key}`}
                  />
                </label>
              );
            })}
            <Button busy={testing} onClick={() => void tryIt(detail)} data-testid="prompt-try">
              {testing ? "Running…" : "Try"}
            </Button>
            {testing || streamed ? <pre class="prompt-output" aria-live="polite" data-testid="prompt-stream">{streamed}</pre> : null}
            {testError ? <p class="error-box" role="alert" data-testid="prompt-test-error">{testError}</p> : null}
            {result ? (
              <p class="status" data-testid="prompt-test-result">Answered in {result.latencyMs} ms.</p>
            ) : null}
          </fieldset>
        </div>
      )}
    </Loadable>
  );
}

export function PromptsSection() {
  const [state, setState] = useState<LoadState<PromptListing[]>>({ status: "loading" });
  const [selected, setSelected] = useState<string | null>(null);
  const load = async () => {
    try {
      const list = await call("mem_prompt_list", {});
      setState({ status: "ready", value: list });
      setSelected((current) => current ?? list[0]?.id ?? null);
    } catch (error) {
      setState({ status: "error", error });
    }
  };
  useEffect(() => {
    void load();
  }, []);
  return (
    <section class="memory-section" data-testid="memory-prompts">
      <h2>Prompts</h2>
      <Loadable state={state} label="prompts" isEmpty={(l) => l.length === 0} empty={<EmptyState title="No prompts" />}>
        {(list) => (
          <div class="prompt-layout">
            <ul class="list" data-testid="prompt-list">
              {list.map((p) => (
                <li key={p.id} class={`list-item${p.id === selected ? " selected" : ""}`}>
                  <button class="linkish grow" onClick={() => setSelected(p.id)} data-testid={`prompt-${p.id}`}>
                    {p.label}
                  </button>
                  {p.isOverridden ? <span class="badge" data-testid="prompt-edited">edited</span> : null}
                </li>
              ))}
            </ul>
            {selected ? <PromptEditor promptId={selected} onChanged={() => void load()} /> : null}
          </div>
        )}
      </Loadable>
    </section>
  );
}
