// The speech engine and the Whisper model, chosen from what the program knows, each with its
// state on this computer and where to get what is missing. A value saved before that is no
// longer one of the choices is shown as it is, with what transcription uses instead.
import { useEffect, useState } from "preact/hooks";
import type { EngineInfo, Settings } from "../../api";
import { Field } from "../../components/Field";
import { plainError } from "../../errors";
import { call } from "../../ipc";
import { routeHref } from "../../router";
import { saveFailureText, saveSetting } from "../../stores/settings";

// The Whisper runner reads its model from this key of the key/value settings.
export const WHISPER_MODEL_KEY = "transcription.whisperModel";

export const WHISPER_MODELS: { id: string; label: string; file: string }[] = [
  { id: "tiny", label: "Tiny (fastest, least accurate)", file: "ggml-tiny.en.bin" },
  { id: "base", label: "Base (the default)", file: "ggml-base.en.bin" },
  { id: "small", label: "Small", file: "ggml-small.en.bin" },
  { id: "medium", label: "Medium", file: "ggml-medium.en.bin" },
  { id: "large-v3", label: "Large v3 (slowest, most accurate, many languages)", file: "ggml-large-v3.bin" },
];

// A saved model name as one of the sizes: the settings' own default is written "base.en".
function knownSize(value: string): string | null {
  for (const v of [value, value.replace(/\.en$/, "")]) if (WHISPER_MODELS.some((m) => m.id === v)) return v;
  return null;
}

// The model a saved value picks; anything the runner does not know gives the base model.
export function whisperModelOf(value: unknown): string {
  return (typeof value === "string" && knownSize(value)) || "base";
}

// What an engine needs when it is missing, in plain words, with where to get it.
export function engineState(e: EngineInfo): { ready: boolean; text: string; how?: string } {
  if (e.installed) return { ready: true, text: "Installed" };
  const error = e.error ?? "";
  if (/binary not found/i.test(error)) return { ready: false, text: "Missing: the whisper-cli tool", how: "Install it under Engines and tools." };
  if (/node not found/i.test(error)) return { ready: false, text: "Missing: Node.js", how: "Install Node.js with your system's package manager." };
  if (/worker|\.js not found/i.test(error)) return { ready: false, text: "Missing: its worker script", how: "Reinstall Quorlen to bring the worker back." };
  return { ready: false, text: `Missing: ${plainError(error).text.replace(/\.$/, "")}`, how: "Put the model files in the speech models folder (native/models beside the tools)." };
}

export function TranscriptionSection({ s }: { s: Settings }) {
  const [engines, setEngines] = useState<EngineInfo[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [saved, setSaved] = useState<string | null>(null);

  useEffect(() => {
    call("engines_get_available").then(setEngines, (e) => { setLoadError(plainError(e).text); setEngines([]); });
  }, []);

  const engine = typeof s.transcriptionEngine === "string" ? s.transcriptionEngine : "whisper";
  const knownEngine = !engines?.length || engines.some((e) => e.id === engine);
  const savedModel = typeof s.whisperModel === "string" ? s.whisperModel : "base";
  const model = knownSize(savedModel) ?? savedModel;
  const knownModel = WHISPER_MODELS.some((m) => m.id === model);
  const chosen = engines?.find((e) => e.id === engine);
  const whisper = engines?.find((e) => e.id === "whisper");

  const save = async (key: string, label: string, value: string, also?: () => Promise<unknown>) => {
    setSaved(null);
    try {
      await saveSetting(key, value);
      await also?.();
      setErrors({ ...errors, [key]: null });
      setSaved(key);
    } catch (e) {
      setErrors({ ...errors, [key]: saveFailureText(label, e) });
    }
  };

  const engineHint = () => {
    if (!knownEngine) return `“${engine}” is not an engine Quorlen has; transcription uses Whisper until you choose one.`;
    if (!chosen) return undefined;
    const state = engineState(chosen);
    return state.ready ? "Installed and ready." : `${state.text}. ${state.how ?? ""}`.trim();
  };
  // Whether a size's file is on this computer, as the back end found it (unknown while checking).
  const sizeInstalled = (id: string): boolean | undefined => whisper?.models?.find((x) => x.id === id)?.installed;
  const modelHint = () => {
    const m = WHISPER_MODELS.find((x) => x.id === model);
    if (!m) return `“${model}” is not a Whisper model Quorlen knows; the base model is used.`;
    const here = sizeInstalled(m.id) ?? (m.id === "base" ? whisper?.installed : undefined);
    if (here) return "Installed.";
    const needs = `${here === false ? "Missing: needs" : "Needs"} ${m.file} in the speech models folder`;
    return m.id === "base" ? `${needs}.` : `${needs}; while it is missing the base model is used.`;
  };

  return (
    <div class="transcription-choices" data-testid="transcription-choices">
      {loadError ? <p class="field-error" role="alert">The engines could not be checked: {loadError}</p> : null}
      <Field label="Engine" hint={saved === "transcriptionEngine" ? "Saved. It applies to the next transcription." : engineHint()}
        error={errors.transcriptionEngine} inline testId="field-transcriptionEngine">
        {(id, d) => (
          <select id={id} name="transcriptionEngine" value={engine} aria-describedby={d} disabled={engines === null}
            onChange={(e) => void save("transcriptionEngine", "Engine", (e.target as HTMLSelectElement).value)}>
            {!knownEngine ? <option value={engine}>{engine} (unknown)</option> : null}
            {engines === null ? <option value={engine}>Checking the engines…</option> : null}
            {(engines ?? []).map((e) => (
              <option key={e.id} value={e.id}>{e.name} — {e.installed ? "installed" : "missing"}</option>
            ))}
          </select>
        )}
      </Field>
      {chosen && !chosen.installed ? (
        <p class="status" data-testid="engine-missing"><a href={routeHref({ view: "settings", section: "engines" })}>Engines and tools</a> shows what each engine lacks and installs the tools.</p>
      ) : null}
      <Field label="Whisper model" hint={saved === "whisperModel" ? "Saved. It applies to the next transcription." : modelHint()}
        error={errors.whisperModel} inline testId="field-whisperModel">
        {(id, d) => (
          <select id={id} name="whisperModel" value={model} aria-describedby={d}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              void save("whisperModel", "Whisper model", v, () => call("settings_set_value", { key: WHISPER_MODEL_KEY, value: v }));
            }}>
            {!knownModel ? <option value={model}>{model} (unknown)</option> : null}
            {WHISPER_MODELS.map((m) => {
              const here = sizeInstalled(m.id);
              return <option key={m.id} value={m.id}>{here === undefined ? m.label : `${m.label} — ${here ? "installed" : "missing"}`}</option>;
            })}
          </select>
        )}
      </Field>
    </div>
  );
}
