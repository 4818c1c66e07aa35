// Settings: the back end's settings record and the front end's own audio preferences.
import { invoke } from "../ipc";
import { load } from "../capabilities";
import { h, clear, showError, applyTheme } from "../dom";
import { PREFERENCE_DEFAULTS, readPreference, writePreference } from "../preferences";

type Settings = Record<string, unknown>;

interface Field {
  key: string;
  label: string;
  kind: "text" | "bool" | "number" | "select";
  options?: string[];
}

const FIELDS: Field[] = [
  { key: "theme", label: "Theme", kind: "select", options: ["light", "dark", "system"] },
  { key: "transcriptionEngine", label: "Transcription engine", kind: "text" },
  { key: "transcriptionMode", label: "Transcription mode", kind: "select", options: ["realtime", "balanced", "accurate"] },
  { key: "whisperModel", label: "Whisper model", kind: "text" },
  { key: "llmEnabled", label: "Language model features", kind: "bool" },
  { key: "autoSummarise", label: "Summarise meetings automatically", kind: "bool" },
  { key: "autoDiarize", label: "Tell speakers apart automatically", kind: "bool" },
  { key: "audioRetention", label: "Keep recordings", kind: "bool" },
  { key: "exportFormat", label: "Export format", kind: "select", options: ["markdown", "text", "json"] },
  { key: "obsidianEnabled", label: "Obsidian export", kind: "bool" },
  { key: "obsidianPort", label: "Obsidian port", kind: "number" },
  { key: "obsidianFolder", label: "Obsidian folder", kind: "text" },
];

// `listDevices` gives the microphones with their names (it asks for microphone access first).
export async function renderSettings(root: HTMLElement, listDevices: () => Promise<MediaDeviceInfo[]>): Promise<void> {
  clear(root);
  root.append(h("h1", {}, "Settings"));
  const status = h("div", { class: "status", "data-testid": "settings-status" });
  const form = h("form", { class: "settings", "data-testid": "settings-form" });
  root.append(status, form);
  // Without the settings commands only the page's own audio preferences are shown.
  let settings: Settings;
  try {
    settings = await load<Settings>("get_settings", undefined, {});
  } catch (e) {
    showError(root, e);
    return;
  }

  const save = async (key: string, value: unknown) => {
    const next = { ...settings, [key]: value };
    try {
      await invoke("update_settings", { settings: next });
      settings = next;
      if (key === "theme") applyTheme(value);
      status.textContent = "Saved";
    } catch (e) {
      showError(root, e);
    }
  };

  for (const f of FIELDS) {
    if (!(f.key in settings)) continue;
    const value = settings[f.key];
    let input: HTMLElement;
    if (f.kind === "bool") {
      input = h("input", { type: "checkbox", name: f.key, checked: Boolean(value), onchange: (e) => save(f.key, (e.target as HTMLInputElement).checked) });
    } else if (f.kind === "select") {
      const options = f.options!.includes(String(value)) ? f.options! : [String(value), ...f.options!];
      input = h("select", { name: f.key, onchange: (e) => save(f.key, (e.target as HTMLSelectElement).value) },
        ...options.map((o) => h("option", { value: o, selected: o === value }, o)));
    } else if (f.kind === "number") {
      input = h("input", { type: "number", name: f.key, value: String(value), onchange: (e) => save(f.key, Number((e.target as HTMLInputElement).value)) });
    } else {
      input = h("input", { type: "text", name: f.key, value: String(value ?? ""), onchange: (e) => save(f.key, (e.target as HTMLInputElement).value) });
    }
    form.append(h("label", {}, h("span", {}, f.label), input));
  }

  form.append(h("h2", {}, "Audio"));
  const pref = (k: string) => readPreference(k) ?? PREFERENCE_DEFAULTS[k];
  const device = h("select", { name: "audio.inputDevice", onchange: (e) => writePreference("audio.inputDevice", (e.target as HTMLSelectElement).value || null) },
    h("option", { value: "" }, "System default"));
  form.append(h("label", {}, h("span", {}, "Microphone"), device));
  listDevices().then((devices) => {
    for (const d of devices)
      device.append(h("option", { value: d.deviceId, selected: d.deviceId === pref("audio.inputDevice") }, d.label || d.deviceId));
  }).catch(() => {});
  form.append(h("label", {}, h("span", {}, "Noise reduction"),
    h("input", { type: "checkbox", name: "audio.noiseReduction", checked: pref("audio.noiseReduction") !== false, onchange: (e) => writePreference("audio.noiseReduction", (e.target as HTMLInputElement).checked) })));
  form.append(h("label", {}, h("span", {}, "Sensitivity"),
    h("input", { type: "range", min: 0, max: 100, step: 5, name: "audio.sensitivity", value: String(pref("audio.sensitivity")), onchange: (e) => writePreference("audio.sensitivity", Number((e.target as HTMLInputElement).value)) })));
  form.append(h("label", {}, h("span", {}, "Speech detection threshold"),
    h("input", { type: "range", min: 0, max: 100, step: 1, name: "advanced.vadThreshold", value: String(pref("advanced.vadThreshold")), onchange: (e) => writePreference("advanced.vadThreshold", Number((e.target as HTMLInputElement).value)) })));
}
