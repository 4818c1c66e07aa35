// Settings → Voices: whether confirmed speakers' voices are remembered for later meetings,
// forgetting every remembered voice, and the writing style (voice preset) AI answers use by default.
import { useEffect, useState } from "preact/hooks";
import type { VoicePreset } from "../../api";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { plainError } from "../../errors";

const REMEMBER_KEY = "speakers.rememberKnownSpeakers";

// The stored value counts as off only when it is false or the text "false", as the back end reads it.
export function rememberIsOn(value: unknown): boolean {
  return !(value === false || value === "false");
}

export function VoiceSection() {
  const [remember, setRemember] = useState<boolean | null>(null);
  const [presets, setPresets] = useState<VoicePreset[] | null>(null);
  const [preset, setPreset] = useState<string>("concise");
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [forgetting, setForgetting] = useState(false);

  useEffect(() => {
    call("settings_get_value", { key: REMEMBER_KEY }).then((v) => setRemember(rememberIsOn(v)), () => setRemember(true));
    call("voice_list_presets").then(setPresets, (e) => { setPresets([]); setError(`The voice presets could not be loaded: ${plainError(e).text}`); });
    call("voice_get").then((v) => setPreset(v.defaultPreset), () => {});
  }, []);

  const saveRemember = async (on: boolean) => {
    setError(null);
    try {
      await call("settings_set_value", { key: REMEMBER_KEY, value: on });
      setRemember(on);
    } catch (e) {
      setError(`The choice was not saved: ${plainError(e).text}`);
    }
  };

  const forget = async () => {
    setForgetting(true);
    setError(null);
    try {
      const n = await call("speakers_clear_embeddings");
      setMessage(n === 1 ? "Forgot 1 remembered voice." : `Forgot ${n} remembered voices.`);
    } catch (e) {
      setError(`The voices were not forgotten: ${plainError(e).text}`);
    } finally {
      setForgetting(false);
    }
  };

  const savePreset = async (id: string) => {
    setError(null);
    try {
      const v = await call("voice_set", { input: { defaultPreset: id } });
      setPreset(v.defaultPreset);
    } catch (e) {
      setError(`The default style was not saved: ${plainError(e).text}`);
    }
  };

  const chosen = presets?.find((p) => p.id === preset);
  return (
    <div class="settings-section" data-testid="voice-section">
      <label class="field inline">
        <input type="checkbox" data-testid="remember-voices" checked={remember ?? true} disabled={remember === null}
          onChange={(e) => void saveRemember((e.target as HTMLInputElement).checked)} />
        Remember voices
      </label>
      <p class="status">Names you confirm for a meeting's speakers are suggested when the same voices speak in later meetings.</p>
      <div class="toolbar">
        <Button variant="danger" busy={forgetting} onClick={() => void forget()} data-testid="forget-voices">Forget all voices</Button>
        {message ? <span class="status" role="status" data-testid="forget-result">{message}</span> : null}
      </div>
      <label class="field">
        Default voice for AI answers
        <select value={preset} data-testid="default-voice" disabled={!presets?.length}
          onChange={(e) => void savePreset((e.target as HTMLSelectElement).value)}>
          {presets?.some((p) => p.id === preset) ? null : <option value={preset}>{preset}</option>}
          {(presets ?? []).map((p) => <option key={p.id} value={p.id}>{p.displayName}</option>)}
        </select>
      </label>
      {chosen ? <p class="status"><em>{chosen.shortDescription}</em> — “{chosen.exampleOutput}”</p> : null}
      {error ? <div class="error-box" role="alert">{error}</div> : null}
    </div>
  );
}
