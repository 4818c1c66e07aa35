// Settings → General → Theme: the window's mode, or the name of the user's own theme while one
// is in use (it decides the look; picking a mode goes back to a built-in theme).
import { useEffect, useState } from "preact/hooks";
import type { CustomTheme, Settings } from "../../api";
import { Field } from "../../components/Field";
import { saveFailureText } from "../../stores/settings";
import { customThemeInUse, pickWindowMode } from "./AppearanceSection";

const MODES: [string, string][] = [["light", "Light"], ["dark", "Dark"], ["system", "Same as the system"]];

export function ThemeField({ s }: { s: Settings }) {
  const [inUse, setInUse] = useState<CustomTheme | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    customThemeInUse().then(setInUse, () => setInUse(null));
  }, []);
  const mode = String(s.theme ?? "system");
  const known = MODES.some(([v]) => v === mode);
  const value = inUse ? `custom:${inUse.id}` : mode;
  const pick = async (v: string) => {
    if (v.startsWith("custom:")) return;
    setSaved(false);
    try {
      await pickWindowMode(v);
      setInUse(null);
      setError(null);
      setSaved(true);
    } catch (e) {
      setError(saveFailureText("Theme", e));
    }
  };
  const hint = inUse
    ? "Your own theme is in use. Choosing Light, Dark or Same as the system goes back to a built-in theme; your themes are under Appearance."
    : saved ? "Saved." : undefined;
  return (
    <Field label="Theme" hint={hint} error={error} inline testId="field-theme">
      {(id, describedBy) => (
        <select id={id} name="theme" value={value} aria-describedby={describedBy} onChange={(e) => void pick((e.target as HTMLSelectElement).value)}>
          {inUse ? <option value={value}>{inUse.name} (your theme)</option> : null}
          {!inUse && !known ? <option value={mode}>{mode}</option> : null}
          {MODES.map(([v, label]) => <option key={v} value={v}>{label}</option>)}
        </select>
      )}
    </Field>
  );
}
