// The look of the program: the window's light or dark mode, the user's own themes (edited here,
// saved as presets or to theme files, coloured from a picture) and uploaded fonts.
import { useEffect, useState } from "preact/hooks";
import type { CustomFont, CustomTheme, ThemePreset } from "../../api";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { showToast } from "../../components/Toasts";
import { errorText } from "../../errors";
import { call } from "../../ipc";
import { load } from "../../capabilities";
import { saveSetting, settings } from "../../stores/settings";
import { applyCustomTheme, THEME_COLOUR_KEYS, themeColours } from "../../theme";

type Colours = Record<string, string>;
interface Draft { id: string | null; name: string; mode: "dark" | "light"; colours: Colours }

const STARTER: Colours = { bg: "#15131c", surface: "#1f1c29", "surface-2": "#282434", border: "#3a3548", text: "#ece9f5", muted: "#a39eb5", accent: "#8b74ff", "accent-text": "#ffffff", danger: "#f0646b", success: "#46c386" };
const newDraft = (): Draft => ({ id: null, name: "", mode: "dark", colours: { ...STARTER } });

export async function applyActiveCustomTheme(): Promise<void> {
  const [active, themes] = await Promise.all([call("theme_get_active"), call("theme_list_custom")]);
  const theme = themes.find((t) => t.id === active);
  if (theme) applyCustomTheme(theme);
}

// The document a theme file holds; only a document of this kind is taken back in.
function themeDocument(d: Draft) {
  return { formatVersion: 1, kind: "quorlen-theme", app: { name: "Quorlen", exportedAt: new Date().toISOString() },
    theme: { name: d.name, mode: d.mode, colors: d.colours, typography: {} } };
}
function readThemeDocument(content: string): Draft {
  let doc: any;
  try {
    doc = JSON.parse(content.replace(/^\uFEFF/, ""));
  } catch {
    throw new Error("The file is not a theme file (it is not JSON).");
  }
  if (doc?.kind !== "quorlen-theme" || typeof doc.theme !== "object" || doc.theme === null) throw new Error("The file is not a Quorlen theme.");
  const mode = doc.theme.mode === "light" ? "light" : "dark";
  const colours = { ...STARTER, ...themeColours(JSON.stringify(doc.theme.colors ?? {})) };
  return { id: null, name: typeof doc.theme.name === "string" && doc.theme.name.trim() ? doc.theme.name.trim() : "Imported theme", mode, colours };
}

// Picking a mode goes back to the built-in theme of that mode: a theme of the user's own brings
// its own mode, and two modes at once would leave the page in neither.
export async function pickWindowMode(m: string): Promise<void> {
  await call("theme_set_active", { themeId: m === "light" ? "paper" : "quorlen-dark" });
  applyCustomTheme(null);
  await saveSetting("theme", m);
  await call("set_theme", { theme: m }).catch(() => undefined);  // no window to paint is no failure here
}

// The user's own theme in use, if one is.
export async function customThemeInUse(): Promise<CustomTheme | null> {
  const [active, themes] = await Promise.all([load("theme_get_active", {}, ""), load<CustomTheme[]>("theme_list_custom", {}, [])]);
  return themes.find((t) => t.id === active) ?? null;
}

// While a theme of the user's own is in use no mode is marked: that theme decides the look.
function WindowMode({ onPicked, inUse }: { onPicked: () => void; inUse: CustomTheme | null }) {
  const current = String(settings.value.status === "ready" ? settings.value.value.theme ?? "system" : "system");
  const [mode, setMode] = useState(current);
  const pick = async (m: string) => {
    setMode(m);
    try {
      await pickWindowMode(m);
      onPicked();
    } catch (e) {
      showToast(`The mode could not be saved: ${errorText(e)}`, "error");
    }
  };
  const label = (v: string) => (v === "light" ? "the built-in light theme" : v === "dark" ? "the built-in dark theme" : "the built-in theme that matches the system");
  return (
    <>
      <p class="status" data-testid="theme-in-use">
        {inUse
          ? <>In use: your theme <strong>{inUse.name}</strong> ({inUse.mode}). Picking a mode below goes back to a built-in theme.</>
          : <>In use: {label(mode)}.</>}
      </p>
      <div class="choice-grid" role="radiogroup" aria-label="Window">
        {[["light", "Light"], ["dark", "Dark"], ["system", "Same as the system"]].map(([v, text]) => {
          const on = !inUse && mode === v;
          return (
            <label key={v} class={on ? "choice active" : "choice"}>
              <input type="radio" name="window-mode" value={v} checked={on} onChange={() => void pick(v)} data-testid={`mode-${v}`} /> {text}
            </label>
          );
        })}
      </div>
    </>
  );
}

function ThemeEditor({ draft, setDraft, onSaved }: { draft: Draft; setDraft: (d: Draft) => void; onSaved: (t: CustomTheme) => void }) {
  const [palette, setPalette] = useState<string[] | null>(null);
  const [target, setTarget] = useState<string>("accent");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const setColour = (k: string, v: string) => setDraft({ ...draft, colours: { ...draft.colours, [k]: v } });

  const save = async () => {
    if (!draft.name.trim()) { setError("Give the theme a name."); return; }
    setBusy(true);
    try {
      const saved = await call("theme_save_custom", { input: { id: draft.id, name: draft.name.trim(), mode: draft.mode, colorsJson: JSON.stringify(draft.colours), typographyJson: "{}" } });
      setDraft({ ...draft, id: saved.id });
      setError(null);
      onSaved(saved);
    } catch (e) {
      setError(`The theme could not be saved: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const fromImage = async () => {
    try {
      const colours = await call("theme_extract_palette_from_image");
      if (colours) setPalette(colours);
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };
  const exportFile = async () => {
    try {
      const path = await call("theme_export_file", { payload: themeDocument(draft), suggestedName: `${draft.name.trim() || "theme"}.quorlen-theme.json` });
      if (path) showToast(`Saved to ${path}`);
    } catch (e) {
      showToast(`The theme file could not be written: ${errorText(e)}`, "error");
    }
  };
  const savePreset = async () => {
    try {
      await call("theme_save_preset", { name: draft.name.trim() || "Preset", tokensJson: JSON.stringify({ mode: draft.mode, colors: draft.colours }) });
      showToast("Kept as a preset.");
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };

  return (
    <div class="theme-editor" data-testid="theme-editor">
      <Field label="Name" error={error} inline>
        {(id, d) => <input id={id} name="themeName" value={draft.name} aria-describedby={d} data-testid="theme-name" onInput={(e) => setDraft({ ...draft, name: (e.target as HTMLInputElement).value })} />}
      </Field>
      <Field label="Mode" inline>
        {(id) => (
          <select id={id} value={draft.mode} onChange={(e) => setDraft({ ...draft, mode: (e.target as HTMLSelectElement).value as "dark" | "light" })}>
            <option value="dark">Dark</option><option value="light">Light</option>
          </select>
        )}
      </Field>
      <div class="colour-grid">
        {THEME_COLOUR_KEYS.map((k) => (
          <label key={k} class="colour-field">
            <input type="color" value={draft.colours[k] ?? "#000000"} data-testid={`colour-${k}`} onInput={(e) => setColour(k, (e.target as HTMLInputElement).value)} />
            <span>{k.replace("-", " ")}</span>
          </label>
        ))}
      </div>
      {palette ? (
        <div class="palette-box" data-testid="palette">
          {palette.length ? (
            <>
              <label class="palette-target">
                A colour from the picture sets the{" "}
                <select value={target} aria-label="Colour a swatch sets" data-testid="palette-target" onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
                  {THEME_COLOUR_KEYS.map((k) => <option key={k} value={k}>{k.replace("-", " ")}</option>)}
                </select>
                {" "}colour of this theme; save the theme to keep it.
              </label>
              <div class="palette">
                {palette.map((c, i) => (
                  <button key={i} type="button" class="swatch" style={{ background: c }} title={`Use ${c} as the ${target.replace("-", " ")} colour`}
                    aria-label={`Use ${c} as the ${target.replace("-", " ")} colour`} onClick={() => setColour(target, c)} />
                ))}
              </div>
            </>
          ) : <span class="status">No usable colours in this picture (it is too dark, too light or transparent).</span>}
        </div>
      ) : null}
      <div class="toolbar">
        <Button variant="primary" busy={busy} onClick={() => void save()} data-testid="theme-save">Save theme</Button>
        <Button onClick={() => void fromImage()} data-testid="palette-from-image">Palette from image</Button>
        <Button onClick={() => void savePreset()}>Keep as preset</Button>
        <Button onClick={() => void exportFile()}>Export file</Button>
      </div>
    </div>
  );
}

function Fonts() {
  const [fonts, setFonts] = useState<CustomFont[] | null>(null);
  const [name, setName] = useState("");
  const [weight, setWeight] = useState("400");
  const [style, setStyle] = useState("normal");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    try {
      const list = await call("font_list");
      for (const f of list) {
        // Each font is declared under its family name, so the preview below uses it.
        if ([...document.fonts].some((face) => face.family === f.familyName || face.family === `"${f.familyName}"`)) continue;
        const bytes = await call("font_read_bytes", { id: f.id }).catch(() => null);
        if (!bytes) continue;
        const face = new FontFace(f.familyName, new Uint8Array(bytes), { weight: String(f.weight), style: f.style });
        await face.load().then(() => document.fonts.add(face)).catch(() => undefined);
      }
      setFonts(list);
    } catch (e) {
      setError(`The fonts could not be listed: ${errorText(e)}`);
      setFonts([]);
    }
  };
  useEffect(() => { void load(); }, []);

  const upload = async (e: Event) => {
    e.preventDefault();
    const w = Number(weight);
    if (!name.trim()) { setError("Give the font a name."); return; }
    if (!Number.isInteger(w) || w < 100 || w > 900) { setError("The weight is a whole number from 100 to 900."); return; }
    setBusy(true);
    try {
      const added = await call("font_upload_file", { meta: { displayName: name, weight: w, style } });
      if (added) { setName(""); setError(null); await load(); }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const remove = async (f: CustomFont) => {
    try {
      await call("font_delete", { id: f.id });
      await load();
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };

  return (
    <>
      <form class="font-upload" onSubmit={upload} noValidate>
        <Field label="Font name" error={error} inline>
          {(id, d) => <input id={id} name="fontName" value={name} aria-describedby={d} data-testid="font-name" onInput={(e) => setName((e.target as HTMLInputElement).value)} />}
        </Field>
        <Field label="Weight" inline>
          {(id) => <input id={id} name="fontWeight" inputMode="numeric" value={weight} onInput={(e) => setWeight((e.target as HTMLInputElement).value)} />}
        </Field>
        <Field label="Style" inline>
          {(id) => (
            <select id={id} value={style} onChange={(e) => setStyle((e.target as HTMLSelectElement).value)}>
              <option value="normal">Normal</option><option value="italic">Italic</option><option value="oblique">Oblique</option>
            </select>
          )}
        </Field>
        <div class="toolbar"><Button type="submit" busy={busy} data-testid="font-upload">Upload a font file…</Button></div>
      </form>
      {fonts === null ? <p class="status">Loading the fonts…</p> : fonts.length === 0 ? <p class="status">No fonts uploaded yet.</p> : (
        <ul class="font-list" data-testid="font-list">
          {fonts.map((f) => (
            <li key={f.id} data-testid="font-item">
              <span class="font-preview" style={{ fontFamily: `"${f.familyName}", var(--font-body)`, fontWeight: f.weight, fontStyle: f.style }} data-testid="font-preview">
                {f.familyName} — The quick brown fox
              </span>
              <span class="status">{f.format.toUpperCase()} · {f.weight} · {f.style}</span>
              <Button small variant="ghost danger" onClick={() => void remove(f)} aria-label={`Delete ${f.displayName}`}>Delete</Button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

export function AppearanceSection() {
  const [themes, setThemes] = useState<CustomTheme[] | null>(null);
  const [presets, setPresets] = useState<ThemePreset[]>([]);
  const [active, setActive] = useState<string>("");
  const [draft, setDraft] = useState<Draft>(newDraft());
  const [error, setError] = useState<string | null>(null);

  const load = async () => {
    try {
      const [list, activeId, kept] = await Promise.all([call("theme_list_custom"), call("theme_get_active"), call("theme_list_user_presets")]);
      setThemes(list);
      setActive(activeId);
      setPresets(kept);
    } catch (e) {
      setError(`The themes could not be loaded: ${errorText(e)}`);
      setThemes([]);
    }
  };
  useEffect(() => { void load(); }, []);

  const use = async (t: CustomTheme) => {
    try {
      await call("theme_set_active", { themeId: t.id });
      applyCustomTheme(t);
      setActive(t.id);
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };
  const remove = async (t: CustomTheme) => {
    try {
      await call("theme_delete_custom", { id: t.id });
      if (active === t.id) { await call("theme_set_active", { themeId: "quorlen-dark" }); applyCustomTheme(null); }
      await load();
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };
  const importFile = async () => {
    try {
      const file = await call("theme_import_file");
      if (file) setDraft(readThemeDocument(file.content));
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };
  const usePreset = (p: ThemePreset) => {
    try {
      const tokens = JSON.parse(p.tokensJson);
      setDraft({ id: null, name: p.name, mode: tokens.mode === "light" ? "light" : "dark", colours: { ...STARTER, ...themeColours(JSON.stringify(tokens.colors ?? {})) } });
    } catch {
      showToast("This preset holds no colours.", "error");
    }
  };

  return (
    <div class="appearance" data-testid="appearance">
      <h3>Window</h3>
      <WindowMode onPicked={() => void load()} inUse={themes?.find((t) => t.id === active) ?? null} />
      <h3>Themes</h3>
      {error ? <p class="field-error" role="alert">{error}</p> : null}
      {themes === null ? <p class="status">Loading the themes…</p> : themes.length === 0 ? <p class="status">No themes of your own yet. Make one below.</p> : (
        <ul class="theme-list" data-testid="theme-list">
          {themes.map((t) => (
            <li key={t.id} data-testid="theme-item">
              <span class="swatches" aria-hidden="true">{Object.values(themeColours(t.colorsJson)).slice(0, 5).map((c, i) => <i key={i} style={{ background: c }} />)}</span>
              <span class="theme-name">{t.name}{active === t.id ? " (in use)" : ""}</span>
              <Button small onClick={() => void use(t)} data-testid="theme-use">Use</Button>
              <Button small variant="ghost" onClick={() => setDraft({ id: t.id, name: t.name, mode: t.mode, colours: { ...STARTER, ...themeColours(t.colorsJson) } })}>Edit</Button>
              <Button small variant="ghost danger" onClick={() => void remove(t)} aria-label={`Delete ${t.name}`}>Delete</Button>
            </li>
          ))}
        </ul>
      )}
      <div class="toolbar">
        <Button small onClick={() => setDraft(newDraft())}>New theme</Button>
        <Button small onClick={() => void importFile()}>Import file…</Button>
      </div>
      <ThemeEditor draft={draft} setDraft={setDraft} onSaved={() => void load()} />
      {presets.length ? (
        <>
          <h3>Presets</h3>
          <ul class="theme-list">
            {presets.map((p) => (
              <li key={p.id}>
                <span class="theme-name">{p.name}</span>
                <Button small onClick={() => usePreset(p)}>Load</Button>
                <Button small variant="ghost danger" onClick={() => void call("theme_delete_preset", { id: p.id }).then(load)} aria-label={`Delete preset ${p.name}`}>Delete</Button>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      <h3>Fonts</h3>
      <Fonts />
    </div>
  );
}
