// Settings → AI → Providers: for each catalogue provider whether a key is stored (never the key
// itself), a field to replace it and a button to remove it, the address of the providers whose
// address a user may set (an Ollama server, a custom OpenAI-compatible server), and a model that
// can be made the answer to every task.
import { useEffect, useState } from "preact/hooks";
import type { CloudProviderListing } from "../../api";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { Progress } from "../../components/Progress";
import { plainError } from "../../errors";
import { pinModelForEveryTask } from "../../routing";

// The address a provider uses: the stored one, else the catalogue's default.
function effectiveUrl(stored: string | null, p: CloudProviderListing): string {
  return stored && stored.trim() ? stored.trim() : p.baseUrl;
}

function ProviderRow({ p, onRoutesChanged }: { p: CloudProviderListing; onRoutesChanged: () => void }) {
  const takesKey = p.keyFormat !== null;
  const [hasKey, setHasKey] = useState<boolean | null>(null);
  const [key, setKey] = useState("");
  const [storedUrl, setStoredUrl] = useState<string | null>(null);
  const [url, setUrl] = useState("");
  const [models, setModels] = useState<[string, string][]>(p.models.map((m) => [m.id, m.displayName]));
  const [model, setModel] = useState(p.models[0]?.id ?? "");
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (takesKey) call("llm_has_provider_key", { providerId: p.id }).then(setHasKey, () => setHasKey(false));
    if (p.baseUrlEditable)
      call("llm_get_provider_base_url", { providerId: p.id }).then((u) => { setStoredUrl(u); setUrl(u ?? ""); }, () => setStoredUrl(null));
  }, [p.id]);

  const run = async (work: () => Promise<string>) => {
    setBusy(true);
    setStatus(null);
    setError(null);
    try {
      setStatus(await work());
    } catch (e) {
      setError(plainError(e).text);
    } finally {
      setBusy(false);
    }
  };

  const saveKey = () => run(async () => {
    if (!key.trim()) throw "Type the new key first.";
    await call("llm_store_api_key", { provider: p.id, key: key.trim() });
    setKey("");
    setHasKey(true);
    return "Key saved.";
  });
  const removeKey = () => run(async () => {
    await call("llm_delete_provider_key", { providerId: p.id });
    setHasKey(false);
    return "Key removed.";
  });
  // An empty address goes back to the default.
  const saveUrl = () => run(async () => {
    const next = url.trim();
    if (next && !/^https?:\/\/[^\s/?#]+/i.test(next)) throw "The address must start with http:// or https:// and name a host.";
    if (next) await call("llm_set_provider_base_url", { providerId: p.id, baseUrl: next });
    else await call("llm_delete_provider_base_url", { providerId: p.id });
    setStoredUrl(next || null);
    setUrl(next);
    return next ? "Address saved." : `Address reset to ${p.baseUrl || "none"}.`;
  });
  const listOllama = () => run(async () => {
    const names = await call("llm_list_ollama_models", { baseUrl: effectiveUrl(storedUrl, p) });
    setModels(names.map((n) => [n, n]));
    setModel(names[0] ?? "");
    return names.length ? `The server holds ${names.length} model${names.length === 1 ? "" : "s"}.` : "The server holds no models yet.";
  });
  const useEverywhere = () => run(async () => {
    if (!model.trim()) throw "Choose a model first.";
    await pinModelForEveryTask(p.id, model.trim());
    onRoutesChanged();
    return `Every task now uses ${model.trim()}.`;
  });

  const isOllama = p.id === "ollama";
  const freeModel = !isOllama && p.models.length === 0;
  return (
    <li class="provider" data-testid={`provider-${p.id}`}>
      <h4>{p.displayName}</h4>
      {takesKey ? (
        <>
          <p class="status" data-testid="key-state">{hasKey === null ? "Checking the key…" : hasKey ? "Key: set" : "Key: not set"}</p>
          <Field label={hasKey ? "Replace the key" : "API key"} hint={p.keyFormat?.helpText} inline>
            {(id, d) => <input id={id} type="password" autoComplete="off" value={key} placeholder={p.keyFormat?.placeholder ?? ""} aria-describedby={d}
              data-testid="key-input" onInput={(e) => setKey((e.target as HTMLInputElement).value)} />}
          </Field>
          <div class="toolbar">
            <Button small busy={busy} onClick={() => void saveKey()} data-testid="key-save">Save key</Button>
            {hasKey ? <Button small variant="ghost" busy={busy} onClick={() => void removeKey()} data-testid="key-remove">Remove key</Button> : null}
          </div>
        </>
      ) : null}
      {p.baseUrlEditable ? (
        <div class="toolbar">
          <Field label="Address" hint={p.baseUrl ? `Empty means ${p.baseUrl}.` : undefined} inline>
            {(id, d) => <input id={id} value={url} placeholder={p.baseUrl} aria-describedby={d} data-testid="url-input"
              onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />}
          </Field>
          <Button small busy={busy} onClick={() => void saveUrl()} data-testid="url-save">Save address</Button>
        </div>
      ) : null}
      <div class="toolbar">
        {isOllama ? <Button small busy={busy} onClick={() => void listOllama()} data-testid="list-models">List the server's models</Button> : null}
        {freeModel ? (
          <Field label="Model" inline>
            {(id) => <input id={id} value={model} data-testid="model-input" onInput={(e) => setModel((e.target as HTMLInputElement).value)} />}
          </Field>
        ) : models.length ? (
          <Field label="Model" inline>
            {(id) => (
              <select id={id} value={model} data-testid="model-select" onChange={(e) => setModel((e.target as HTMLSelectElement).value)}>
                {models.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
              </select>
            )}
          </Field>
        ) : null}
        {freeModel || models.length ? <Button small busy={busy} onClick={() => void useEverywhere()} data-testid="use-everywhere">Use for every task</Button> : null}
      </div>
      {status ? <p class="status" role="status" data-testid="provider-status">{status}</p> : null}
      {error ? <p class="field-error" role="alert" data-testid="provider-error">{error}</p> : null}
    </li>
  );
}

export function AiProviders({ onRoutesChanged }: { onRoutesChanged: () => void }) {
  const [providers, setProviders] = useState<CloudProviderListing[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    call("llm_list_cloud_providers").then(setProviders, (e) => setError(`Could not read the providers: ${plainError(e).text}`));
  }, []);
  if (error) return <p class="error-box" role="alert">{error}</p>;
  if (!providers) return <Progress label="Loading the providers" />;
  return (
    <div data-testid="ai-providers">
      <h3>Providers</h3>
      {!providers.length ? <p class="status">No providers are listed.</p> : (
        <ul class="providers">{providers.map((p) => <ProviderRow key={p.id} p={p} onRoutesChanged={onRoutesChanged} />)}</ul>
      )}
    </div>
  );
}
