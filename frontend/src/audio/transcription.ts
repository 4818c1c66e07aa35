// Starting a meeting's transcription the way the settings ask, and the stretch of one stored line.
import { effect } from "@preact/signals";
import type { Settings, TranscriptLineRecord } from "../api";
import { settings } from "../stores/settings";

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// The settings keep "accurate"; the engine registry knows the whisper tool's beam search as "accuracy".
export function engineMode(value: unknown): string {
  if (value === "accurate") return "accuracy";
  return typeof value === "string" && value ? value : "realtime";
}

export function engineName(value: unknown): string {
  return typeof value === "string" && ["whisper", "parakeet", "moonshine"].includes(value) ? value : "whisper";
}

// The engine and mode are handed to the back end right before each run, so a change in the
// settings applies to the next transcription.
export async function applyEngineSettings(invoke: Invoke, s: Settings | null): Promise<void> {
  await invoke("set_engine", { engine: engineName(s?.transcriptionEngine) });
  await invoke("set_mode", { mode: engineMode(s?.transcriptionMode) });
}

// The window hands the settings' engine and mode on as it loads them and whenever they change, so
// the program's own runs (after a Stop) use them too; set_engine alone stands until then.
export function followEngineSettings(invoke: Invoke): () => void {
  let handed = "";
  return effect(() => {
    const s = settings.value;
    if (s.status !== "ready") return;
    const wanted = `${engineName(s.value.transcriptionEngine)} ${engineMode(s.value.transcriptionMode)}`;
    if (wanted === handed) return;
    handed = wanted;
    applyEngineSettings(invoke, s.value).catch(() => undefined);
  });
}

// `autoStart`: the call answers "transcription:auto_start". The program transcribes a stopped
// recording itself, and every window that answers gets that one transcription's outcome.
const answering = (autoStart: boolean) => (autoStart ? { autoStart: true } : {});

export async function startTranscription(invoke: Invoke, s: Settings | null, meetingId: string, autoStart = false): Promise<void> {
  await applyEngineSettings(invoke, s);
  await invoke("transcription_start", { meetingId, ...answering(autoStart) });
}

// Transcribes the meeting anew in place of its stored lines (those the user edited kept when asked).
export async function retranscribeAll(invoke: Invoke, s: Settings | null, meetingId: string, preserveEdited: boolean, autoStart = false): Promise<void> {
  await applyEngineSettings(invoke, s);
  await invoke("transcription_retranscribe_full", { meetingId, preserveEdited, ...answering(autoStart) });
}

// A line lasts until the next line starts; the last one gets ten seconds (its end is not stored).
export function lineRange(lines: TranscriptLineRecord[], index: number): { startMs: number; endMs: number } {
  const startMs = Math.max(0, lines[index].timestamp);
  const next = lines.slice(index + 1).find((l) => l.timestamp > startMs);
  return { startMs, endMs: next ? next.timestamp : startMs + 10_000 };
}
