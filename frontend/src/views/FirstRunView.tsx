// The first run: a language model (a cloud key that is checked before it is kept, a local Ollama
// server with its models, or none), then the kind of work the user does, which seeds the memory
// profile from that archetype's pack. "Not now" leaves it for the next start. The model chosen
// here is the one routed tasks use: an Ollama model (or a chosen cloud model) is pinned for every
// task, while "let Quorlen choose" leaves each task to the recommendation, which the stored key
// makes pick that provider's models.
import { useEffect, useRef, useState } from "preact/hooks";
import type { OnboardingResult } from "../api";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { plainError } from "../errors";
import { call } from "../ipc";
import { DEFAULT_OLLAMA_URL, pinModelForEveryTask, recommendForEveryTask } from "../routing";

export const ARCHETYPES: [string, string, string][] = [
  ["software_engineer", "💻", "Software Engineer"], ["designer", "🎨", "Designer"], ["product_manager", "📦", "Product Manager"],
  ["analyst", "📊", "Analyst"], ["consultant", "💼", "Consultant"], ["researcher", "🔬", "Researcher"],
  ["founder", "🚀", "Founder / Executive"], ["sales", "📞", "Sales / CS"], ["marketer", "📣", "Marketer"],
  ["operations", "⚙", "Operations"], ["other", "❓", "Other"],
];

type Provider = "anthropic" | "openai" | "google" | "ollama" | "offline";
const PROVIDERS: [Provider, string][] = [
  ["anthropic", "Anthropic"], ["openai", "OpenAI"], ["google", "Google Gemini"], ["ollama", "Ollama on this computer"], ["offline", "No language model for now"],
];
// The cloud model choice that leaves every task to the recommendation.
const RECOMMENDED = "";

export function FirstRunView({ onDone }: { onDone: () => void }) {
  const [step, setStep] = useState<"provider" | "archetype">("provider");
  const [provider, setProvider] = useState<Provider>("anthropic");
  const [key, setKey] = useState("");
  const [baseUrl, setBaseUrl] = useState(DEFAULT_OLLAMA_URL);
  const [models, setModels] = useState<[string, string][] | null>(null);
  const [model, setModel] = useState("");
  const [verified, setVerified] = useState(false);
  const [archetype, setArchetype] = useState("other");
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const choose = (p: Provider) => { setProvider(p); setVerified(false); setModels(null); setModel(""); setStatus(null); };

  // The check button is disabled while it works, which takes the keyboard focus away; when the
  // check ends, focus goes on: to the model list or "Next" after a good check, else back to it.
  const card = useRef<HTMLDivElement>(null);
  const [focusAfter, setFocusAfter] = useState<string[] | null>(null);
  useEffect(() => {
    if (!focusAfter || busy) return;
    setFocusAfter(null);
    for (const id of focusAfter) {
      const target = card.current?.querySelector<HTMLElement>(`[data-testid="${id}"]:not([disabled])`);
      if (target) return target.focus();
    }
  }, [focusAfter, busy]);

  // Next replaces the toolbar under the keyboard focus: the focus goes to the kind of work to
  // choose, not on to Finish.
  useEffect(() => {
    if (step === "archetype") card.current?.querySelector<HTMLElement>('input[name="archetype"]:checked')?.focus();
  }, [step]);

  const check = async () => {
    setStatus(null);
    setFocusAfter(["check-provider"]);
    if (provider !== "ollama" && !key.trim()) { setStatus("Enter the API key first."); return; }
    setBusy(true);
    try {
      const ok = await call("llm_validate_key", { provider, key: provider === "ollama" ? "" : key.trim(), baseUrl: provider === "ollama" ? baseUrl.trim() : null });
      if (!ok) { setStatus(provider === "ollama" ? "The server did not answer as Ollama does." : "The provider refused this key."); return; }
      if (provider === "ollama") {
        const names = await call("llm_list_ollama_models", { baseUrl: baseUrl.trim() });
        setModels(names.map((n) => [n, n]));
        setModel(names[0] ?? "");
        setStatus(names.length ? `The server answered with ${names.length} model${names.length === 1 ? "" : "s"}.`
          : "The server answered but holds no models yet. Pull one (ollama pull <model>) and check again.");
      } else {
        await call("llm_store_api_key", { provider, key: key.trim() });
        setKey("");
        const listed = await call("llm_list_cloud_providers").catch(() => []);
        const entry = listed.find((p) => p.id === provider);
        setModels([[RECOMMENDED, "Let Quorlen choose for each task"], ...(entry?.models ?? []).map((m): [string, string] => [m.id, m.displayName])]);
        setModel(RECOMMENDED);
        setStatus("The key works and is kept in the system's keyring.");
      }
      setVerified(true);
      setFocusAfter(["ollama-model", "cloud-model", "next", "check-provider"]);
    } catch (e) {
      setStatus(`The check could not be made: ${plainError(e).text}`);
    } finally {
      setBusy(false);
    }
  };

  const finish = async () => {
    setBusy(true);
    setStatus(null);
    try {
      const llm: OnboardingResult["llm_provider"] = provider === "offline" ? "local" : provider;
      const chosenModel = provider === "offline" ? "" : model;
      // The address first: the routes below send every task to it.
      if (provider === "ollama") await call("llm_set_provider_base_url", { providerId: "ollama", baseUrl: baseUrl.trim() });
      if (provider !== "offline") {
        if (chosenModel) await pinModelForEveryTask(llm, chosenModel);
        else await recommendForEveryTask();
      }
      await call("profile_set", { input: { archetypeId: archetype } });
      await call("archetype_apply_pack", { archetypeId: archetype });
      await call("onboarding_complete", { result: {
        ai_engine: provider === "offline" || provider === "ollama" ? "offline" : "byok", llm_provider: llm, llm_model: chosenModel || null,
        transcription_engine: null, transcription_local_pairing: true, download_on_wifi_only: true, key_verified: verified,
        theme_preset: "midnight", theme_tokens_override: null, typography_preset: "system",
        mode: document.documentElement.dataset.theme === "light" ? "light" : "dark", show_welcome_card: true,
      } });
      onDone();
    } catch (e) {
      setStatus(`Setup could not be finished: ${plainError(e).text}`);
    } finally {
      setBusy(false);
    }
  };

  const notNow = async () => {
    try {
      await call("onboarding_dismiss");
    } catch {
      // the flow closes for this visit either way
    }
    onDone();
  };

  // An Ollama server answers only for the model it is asked about, so one has to be chosen.
  const needsCheck = provider !== "offline" && (!verified || (provider === "ollama" && !model));
  return (
    <div class="first-run" data-testid="first-run">
      <div class="panel first-run-card" ref={card}>
        <h1>Welcome to Quorlen</h1>
        {step === "provider" ? (
          <>
            <p class="status">Choose the language model that writes your summaries and answers. You can change it later.</p>
            <div class="choice-grid" role="radiogroup" aria-label="Language model">
              {PROVIDERS.map(([id, label]) => (
                <label key={id} class={provider === id ? "choice active" : "choice"}>
                  <input type="radio" name="provider" value={id} checked={provider === id} onChange={() => choose(id)} /> {label}
                </label>
              ))}
            </div>
            {provider === "ollama" ? (
              <Field label="Server address" inline>
                {(id) => <input id={id} name="baseUrl" value={baseUrl} data-testid="ollama-url" onInput={(e) => { setBaseUrl((e.target as HTMLInputElement).value); setVerified(false); }} />}
              </Field>
            ) : provider !== "offline" ? (
              <Field label="API key" hint="Checked with one request to the provider, then kept in the system's keyring." inline>
                {(id, d) => <input id={id} name="apiKey" type="password" autoComplete="off" value={key} aria-describedby={d} data-testid="api-key"
                  onInput={(e) => { setKey((e.target as HTMLInputElement).value); setVerified(false); }} />}
              </Field>
            ) : null}
            {models && models.length ? (
              <Field label="Model" inline>
                {(id) => (
                  <select id={id} name="model" value={model} data-testid={provider === "ollama" ? "ollama-model" : "cloud-model"}
                    onChange={(e) => setModel((e.target as HTMLSelectElement).value)}>
                    {models.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
                  </select>
                )}
              </Field>
            ) : null}
            <div class="toolbar">
              {provider !== "offline" ? <Button onClick={() => void check()} busy={busy} data-testid="check-provider">{provider === "ollama" ? "Check server" : "Check key"}</Button> : null}
              <Button variant="primary" disabled={needsCheck} onClick={() => { setStatus(null); setStep("archetype"); }} data-testid="next">Next</Button>
              <Button variant="ghost" onClick={() => void notNow()} data-testid="not-now">Not now</Button>
            </div>
          </>
        ) : (
          <>
            <p class="status">What kind of work do you do? Quorlen starts your memory with matching interests and tags.</p>
            <div class="choice-grid archetypes" role="radiogroup" aria-label="Kind of work">
              {ARCHETYPES.map(([id, symbol, label]) => (
                <label key={id} class={archetype === id ? "choice active" : "choice"} data-testid={`archetype-${id}`}>
                  <input type="radio" name="archetype" value={id} checked={archetype === id} onChange={() => setArchetype(id)} />
                  <span aria-hidden="true">{symbol}</span> {label}
                </label>
              ))}
            </div>
            <div class="toolbar">
              <Button onClick={() => setStep("provider")}>Back</Button>
              <Button variant="primary" busy={busy} onClick={() => void finish()} data-testid="finish">Finish</Button>
            </div>
          </>
        )}
        {status ? <p class="status" role="status" data-testid="first-run-status">{status}</p> : null}
      </div>
    </div>
  );
}
