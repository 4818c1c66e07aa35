// Settings in sections (#/settings/:section). Every field is checked before it is saved and a
// refused value gets a plain message under it; a section shows only when this build has the
// commands that make its settings do something.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Settings } from "../api";
import { call } from "../ipc";
import { commandAvailable } from "../capabilities";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { Loadable } from "../components/Loadable";
import { AppearanceSection } from "./settings/AppearanceSection";
import { DevicesSection } from "./settings/DevicesSection";
import { showToast } from "../components/Toasts";
import { errorText } from "../errors";
import { PREFERENCE_DEFAULTS, readPreference, writePreference } from "../preferences";
import { navigate, routeHref } from "../router";
import { EnginesSection } from "./settings/EnginesSection";
import { CalendarSection } from "./settings/CalendarSection";
import { VoiceSection } from "./settings/VoiceSection";
import { AiRoutingSection } from "./settings/AiRoutingSection";
import { MemorySection } from "./settings/MemorySection";
import { TranscriptionSection } from "./settings/TranscriptionSection";
import { ThemeField } from "./settings/ThemeField";
import { checkPort, checkVaultFolder, loadSettings, patchLocal, saveFailureText, saveSetting, settings } from "../stores/settings";

type FieldDef =
  | { key: string; label: string; kind: "select"; options: [string, string][]; hint?: string }
  | { key: string; label: string; kind: "bool"; hint?: string; save?: (v: boolean) => Promise<void> }
  | { key: string; label: string; kind: "text"; check?: (t: string) => string | null; hint?: string }
  | { key: string; label: string; kind: "slider"; min: number; max: number; step: number; format: (v: number) => string; hint?: string };

// `Body`: a section whose form lives in its own file under views/settings/; `Lead`: such a form
// shown before the section's fields.
interface Section {
  id: string; title: string; needs?: string; fields: FieldDef[]; extra?: "obsidian" | "devices" | "engines" | "appearance" | "sync";
  Body?: ComponentType<{ s: Settings }>; Lead?: ComponentType<{ s: Settings }>;
}

const percent = (v: number) => `${Math.round(v * 100)}%`;

export const SECTIONS: Section[] = [
  { id: "general", title: "General", Lead: ThemeField, fields: [
    { key: "launchAtStartup", label: "Start Quorlen when I log in", kind: "bool", save: async (v) => { await call("set_launch_at_startup", { enabled: v }); } },
  ] },
  { id: "appearance", title: "Appearance", needs: "theme_list_custom", extra: "appearance", fields: [] },
  { id: "recording", title: "Recording", needs: "audio_start", extra: "devices", fields: [
    { key: "micSensitivity", label: "Microphone sensitivity", kind: "slider", min: 0, max: 2, step: 0.05, format: (v) => `${v.toFixed(2)}×` },
    { key: "vadThreshold", label: "Speech detection threshold", kind: "slider", min: 0, max: 1, step: 0.05, format: percent, hint: "Higher values ignore more background noise." },
    { key: "audioRetention", label: "Keep recordings after transcription", kind: "bool" },
  ] },
  { id: "transcription", title: "Transcription", needs: "transcription_start", Lead: TranscriptionSection, fields: [
    { key: "transcriptionMode", label: "Mode", kind: "select", options: [["realtime", "Real time"], ["balanced", "Balanced"], ["accurate", "Accurate"]] },
    { key: "autoDiarize", label: "Tell speakers apart automatically", kind: "bool" },
    { key: "diarizationThreshold", label: "Speaker matching threshold", kind: "slider", min: 0, max: 1, step: 0.05, format: percent },
  ] },
  { id: "engines", title: "Engines and tools", needs: "engines_get_available", extra: "engines", fields: [] },
  { id: "ai", title: "AI", needs: "llm_summarise_routed", fields: [
    { key: "llmEnabled", label: "Language model features", kind: "bool" },
    { key: "autoSummarise", label: "Summarise meetings automatically", kind: "bool" },
  ], Body: AiRoutingSection },
  { id: "export", title: "Export", fields: [
    { key: "exportFormat", label: "Export format", kind: "select", options: [["markdown", "Markdown"], ["text", "Plain text"], ["json", "JSON"]] },
  ] },
  { id: "memory", title: "Memory", needs: "mem_ingest_element", fields: [], Body: MemorySection },
  { id: "obsidian", title: "Obsidian", needs: "obsidian_set_config", extra: "obsidian", fields: [] },
  { id: "calendar", title: "Calendar", needs: "calendar_get_connection_status", fields: [], Body: CalendarSection },
  { id: "voice", title: "Voices", needs: "voice_list_presets", fields: [], Body: VoiceSection },
  { id: "devices", title: "Devices", needs: "sync_status", extra: "sync", fields: [] },
];

function SettingField({ def, value }: { def: FieldDef; value: unknown }) {
  const [text, setText] = useState(String(value ?? ""));
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  // A value changed elsewhere (another window, a reload of the record) replaces the text.
  const [seen, setSeen] = useState(value);
  if (seen !== value) {
    setSeen(value);
    setText(String(value ?? ""));
  }

  const save = async (v: unknown) => {
    setSaved(false);
    try {
      if (def.kind === "bool" && def.save) await def.save(Boolean(v));
      await saveSetting(def.key, v);
      setError(null);
      setSaved(true);
    } catch (e) {
      setError(saveFailureText(def.label, e));
    }
  };

  return (
    <Field label={def.label} hint={saved ? `${def.hint ? `${def.hint} ` : ""}Saved.` : def.hint} error={error} inline testId={`field-${def.key}`}>
      {(id, describedBy) => {
        if (def.kind === "bool")
          return <input id={id} type="checkbox" name={def.key} checked={Boolean(value)} aria-describedby={describedBy}
            onChange={(e) => void save((e.target as HTMLInputElement).checked)} />;
        if (def.kind === "select") {
          const known = def.options.some(([v]) => v === value);
          return (
            <select id={id} name={def.key} value={String(value)} aria-describedby={describedBy} onChange={(e) => void save((e.target as HTMLSelectElement).value)}>
              {!known ? <option value={String(value)}>{String(value)}</option> : null}
              {def.options.map(([v, label]) => <option key={v} value={v}>{label}</option>)}
            </select>
          );
        }
        if (def.kind === "slider") {
          const n = Number(text);
          return (
            <>
              <input id={id} type="range" name={def.key} min={def.min} max={def.max} step={def.step} value={text} aria-describedby={describedBy}
                onInput={(e) => setText((e.target as HTMLInputElement).value)}
                onChange={(e) => void save(Number((e.target as HTMLInputElement).value))} />
              <output for={id} data-testid={`value-${def.key}`}>{Number.isFinite(n) ? def.format(n) : ""}</output>
            </>
          );
        }
        return <input id={id} type="text" name={def.key} value={text} aria-describedby={describedBy} aria-invalid={Boolean(error)}
          onInput={(e) => { setText((e.target as HTMLInputElement).value); setError(null); setSaved(false); }}
          onChange={(e) => {
            const t = (e.target as HTMLInputElement).value;
            const problem = def.check?.(t) ?? null;
            setError(problem);
            if (!problem) void save(t.trim());
          }} />;
      }}
    </Field>
  );
}

// The Obsidian connection is saved as a whole (the key goes to the credential store), after
// every field has been checked. The stored key is never put on the page.
function ObsidianForm({ s }: { s: Settings }) {
  const [enabled, setEnabled] = useState(Boolean(s.obsidianEnabled));
  const [port, setPort] = useState(String(s.obsidianPort ?? ""));
  const [folder, setFolder] = useState(String(s.obsidianFolder ?? ""));
  const [key, setKey] = useState("");
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const hasKey = typeof s.obsidianApiKey === "string" && s.obsidianApiKey !== "";

  const check = () => {
    const next = {
      port: checkPort(port),
      folder: checkVaultFolder(folder),
      key: enabled && !key && !hasKey ? "Enter the API key of the Local REST API plugin." : null,
    };
    setErrors(next);
    return !Object.values(next).some(Boolean);
  };
  const apiKey = () => key || String(s.obsidianApiKey ?? "");

  const save = async (e: Event) => {
    e.preventDefault();
    setStatus(null);
    if (!check()) return;
    setBusy(true);
    try {
      await call("obsidian_set_config", { enabled, apiKey: apiKey(), port: Number(port.trim()), folder: folder.trim() });
      patchLocal({ obsidianEnabled: enabled, obsidianPort: Number(port.trim()), obsidianFolder: folder.trim(), obsidianApiKey: apiKey() });
      setKey("");
      setStatus("Saved.");
    } catch (err) {
      setStatus(saveFailureText("The Obsidian connection", err));
    } finally {
      setBusy(false);
    }
  };

  const test = async () => {
    setStatus(null);
    if (!check()) return;
    setBusy(true);
    try {
      const ok = await call("obsidian_test_connection", { apiKey: apiKey(), port: Number(port.trim()) });
      setStatus(ok ? "Obsidian answered." : "Obsidian did not answer on this port with this key.");
    } catch (err) {
      setStatus(`Obsidian could not be reached: ${errorText(err)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="settings-form" onSubmit={save} noValidate data-testid="obsidian-form">
      <p class="status">Meetings are exported into your vault through Obsidian's Local REST API plugin.</p>
      <Field label="Export to Obsidian" inline>
        {(id) => <input id={id} type="checkbox" name="obsidianEnabled" checked={enabled} onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)} />}
      </Field>
      <Field label="Port" hint="The plugin's HTTPS port, 27124 unless you changed it." error={errors.port} inline>
        {(id, d) => <input id={id} name="obsidianPort" inputMode="numeric" value={port} aria-invalid={Boolean(errors.port)} aria-describedby={d}
          onInput={(e) => { setPort((e.target as HTMLInputElement).value); setErrors({ ...errors, port: null }); }} />}
      </Field>
      <Field label="Folder in the vault" error={errors.folder} inline>
        {(id, d) => <input id={id} name="obsidianFolder" value={folder} aria-invalid={Boolean(errors.folder)} aria-describedby={d}
          onInput={(e) => { setFolder((e.target as HTMLInputElement).value); setErrors({ ...errors, folder: null }); }} />}
      </Field>
      <Field label="API key" hint={hasKey ? "A key is stored. Type a new one to replace it." : undefined} error={errors.key} inline>
        {(id, d) => <input id={id} name="obsidianApiKey" type="password" autoComplete="off" value={key} placeholder={hasKey ? "••••••••" : ""}
          aria-invalid={Boolean(errors.key)} aria-describedby={d} onInput={(e) => { setKey((e.target as HTMLInputElement).value); setErrors({ ...errors, key: null }); }} />}
      </Field>
      <div class="toolbar">
        <Button type="submit" variant="primary" busy={busy} data-testid="obsidian-save">Save</Button>
        <Button onClick={() => void test()} busy={busy}>Test connection</Button>
        {status ? <span class="status" role="status" data-testid="obsidian-status">{status}</span> : null}
      </div>
    </form>
  );
}

function DevicePreferences({ listDevices }: { listDevices: () => Promise<MediaDeviceInfo[]> }) {
  const pref = (k: string) => readPreference(k) ?? PREFERENCE_DEFAULTS[k];
  const [devices, setDevices] = useState<MediaDeviceInfo[]>([]);
  const [noise, setNoise] = useState(pref("audio.noiseReduction") !== false);
  const [device, setDevice] = useState(String(pref("audio.inputDevice") ?? ""));
  useEffect(() => { listDevices().then(setDevices).catch(() => setDevices([])); }, []);
  const write = (k: string, v: unknown) => writePreference(k, v).catch((e) => showToast(`Could not keep this choice: ${errorText(e)}`, "error"));
  return (
    <>
      <Field label="Microphone" inline>
        {(id) => (
          <select id={id} name="audio.inputDevice" value={device} onChange={(e) => { const v = (e.target as HTMLSelectElement).value; setDevice(v); void write("audio.inputDevice", v || null); }}>
            <option value="">System default</option>
            {devices.map((d) => <option key={d.deviceId} value={d.deviceId}>{d.label || d.deviceId}</option>)}
          </select>
        )}
      </Field>
      <Field label="Noise reduction" inline>
        {(id) => <input id={id} type="checkbox" name="audio.noiseReduction" checked={noise}
          onChange={(e) => { const v = (e.target as HTMLInputElement).checked; setNoise(v); void write("audio.noiseReduction", v); }} />}
      </Field>
    </>
  );
}

export function SettingsView({ section, listDevices, available = commandAvailable }: {
  section?: string;
  listDevices: () => Promise<MediaDeviceInfo[]>;
  available?: (command: string) => Promise<boolean>;
}) {
  const [shown, setShown] = useState<Section[] | null>(null);
  useEffect(() => {
    void loadSettings();
    Promise.all(SECTIONS.map(async (s) => ((!s.needs || (await available(s.needs))) ? s : null)))
      .then((list) => setShown(list.filter((s): s is Section => s !== null)));
  }, []);

  const current = shown?.find((s) => s.id === section) ?? shown?.[0];
  useEffect(() => {
    if (shown && current && section && current.id !== section) navigate({ view: "settings", section: current.id });
  }, [shown, section]);

  return (
    <div class="view" data-testid="settings-view">
      <div class="view-header"><h1>Settings</h1></div>
      <Loadable state={shown ? settings.value : { status: "loading" }} label="the settings">
        {(s) => (
          <div class="settings-layout">
            <nav class="settings-sections" aria-label="Settings sections">
              {shown!.map((sec) => (
                <a key={sec.id} href={routeHref({ view: "settings", section: sec.id })} class={sec === current ? "active" : ""}
                  aria-current={sec === current ? "page" : undefined} data-testid={`section-${sec.id}`}>{sec.title}</a>
              ))}
            </nav>
            {current ? (
              <section class="panel settings-form" aria-label={current.title} data-testid="settings-form">
                <h2>{current.title}</h2>
                {current.Lead ? <current.Lead s={s} /> : null}
                {current.fields.filter((f) => f.key in s).map((f) => <SettingField key={f.key} def={f} value={s[f.key]} />)}
                {current.extra === "devices" ? <DevicePreferences listDevices={listDevices} /> : null}
                {current.extra === "obsidian" ? <ObsidianForm s={s} /> : null}
                {current.extra === "engines" ? <EnginesSection /> : null}
                {current.Body ? <current.Body s={s} /> : null}
                {current.extra === "appearance" ? <AppearanceSection /> : null}
                {current.extra === "sync" ? <DevicesSection /> : null}
              </section>
            ) : null}
          </div>
        )}
      </Loadable>
    </div>
  );
}
