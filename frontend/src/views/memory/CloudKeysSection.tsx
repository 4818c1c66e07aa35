// The memory's own keys for its cloud services. A key goes straight to the system keyring: the
// field is emptied once it is stored and the back end never hands a key back, so whether a key
// is stored is learnt by testing it.
import { useState } from "preact/hooks";
import { call } from "../../ipc";
import type { MemCloudProvider } from "../../api";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { plainError } from "../../errors";

const PROVIDERS: { id: MemCloudProvider; name: string }[] = [
  { id: "anthropic", name: "Anthropic" },
  { id: "openai", name: "OpenAI" },
  { id: "google", name: "Google Gemini" },
];

type Busy = "set" | "test" | "delete" | null;
interface Status { ok: boolean; text: string }

function ProviderKey({ id, name }: { id: MemCloudProvider; name: string }) {
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState<Busy>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async (what: Exclude<Busy, null>, action: () => Promise<unknown>, done: string) => {
    setBusy(what);
    setStatus(null);
    try {
      await action();
      setStatus({ ok: true, text: done });
    } catch (e) {
      setStatus({ ok: false, text: plainError(e).text });
    } finally {
      setBusy(null);
    }
  };
  const save = (e: Event) => {
    e.preventDefault();
    if (!key.trim()) {
      setError("Paste the key first.");
      return;
    }
    // A pasted tab or other control character cannot be sent as a key; say so now rather than at the first use.
    if (/[\u0000-\u001f\u007f]/.test(key)) {
      setError("The key contains a line break or another control character.");
      return;
    }
    void run("set", async () => { await call("mem_cloud_api_key_set", { provider: id, key }); setKey(""); }, "Key stored.");
  };

  return (
    <form class="memory-cloud-key" data-testid={`cloudkey-${id}`} onSubmit={save}>
      <Field label={name} error={error} inline>
        {(fid, d) => <input id={fid} type="password" autoComplete="off" spellcheck={false} value={key} placeholder="Paste a new key"
          aria-invalid={Boolean(error)} aria-describedby={d} data-testid={`cloudkey-${id}-input`}
          onInput={(e) => { setKey((e.target as HTMLInputElement).value); setError(null); }} />}
      </Field>
      <div class="toolbar">
        <Button type="submit" variant="primary" small busy={busy === "set"} disabled={busy !== null} data-testid={`cloudkey-${id}-set`}>Set</Button>
        <Button small busy={busy === "test"} disabled={busy !== null} data-testid={`cloudkey-${id}-test`}
          onClick={() => void run("test", () => call("mem_cloud_api_key_test", { provider: id }), `${name} accepted the key.`)}>Test</Button>
        <Button variant="danger" small busy={busy === "delete"} disabled={busy !== null} data-testid={`cloudkey-${id}-delete`}
          onClick={() => void run("delete", () => call("mem_cloud_api_key_delete", { provider: id }), "Key deleted.")}>Delete</Button>
      </div>
      {status ? (
        <p class={status.ok ? "status" : "field-error"} role={status.ok ? "status" : "alert"} data-testid={`cloudkey-${id}-status`}>
          {status.text}
        </p>
      ) : null}
    </form>
  );
}

export function CloudKeysSection() {
  return (
    <section class="memory-section" data-testid="memory-cloudkeys">
      <h2>Cloud keys</h2>
      <p class="hint">Keys for the memory's own cloud answers and re-ranking, kept in the system keyring. A stored key is never shown again: use Test to check it.</p>
      {PROVIDERS.map((p) => <ProviderKey key={p.id} id={p.id} name={p.name} />)}
    </section>
  );
}
