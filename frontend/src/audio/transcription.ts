// Starting a meeting's transcription the way the settings ask, and the stretch of one stored line.
import { effect } from "@preact/signals";
import type { Settings, TranscriptionStatus, TranscriptLineRecord } from "../api";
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
// recording itself, and a call that comes while a run of the meeting is under way or to come (the
// stop's, another window's) joins it. Each call answers at once with where the meeting's
// transcription stands: the page follows the run through its events, so no request stays open
// for the length of a run.
const asking = (autoStart: boolean) => ({ ...(autoStart ? { autoStart: true } : {}), background: true });

export async function startTranscription(invoke: Invoke, s: Settings | null, meetingId: string, autoStart = false): Promise<TranscriptionStatus | null> {
  await applyEngineSettings(invoke, s);
  return (await invoke("transcription_start", { meetingId, ...asking(autoStart) })) as TranscriptionStatus | null;
}

// Transcribes the meeting anew in place of its stored lines (those the user edited kept when asked).
export async function retranscribeAll(invoke: Invoke, s: Settings | null, meetingId: string, preserveEdited: boolean, autoStart = false): Promise<TranscriptionStatus | null> {
  await applyEngineSettings(invoke, s);
  return (await invoke("transcription_retranscribe_full", { meetingId, preserveEdited, ...asking(autoStart) })) as TranscriptionStatus | null;
}

// A line lasts until the next line starts; the last one gets ten seconds (its end is not stored).
export function lineRange(lines: TranscriptLineRecord[], index: number): { startMs: number; endMs: number } {
  const startMs = Math.max(0, lines[index].timestamp);
  const next = lines.slice(index + 1).find((l) => l.timestamp > startMs);
  return { startMs, endMs: next ? next.timestamp : startMs + 10_000 };
}
