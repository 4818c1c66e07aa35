// The transcription that follows a recording's stop. The transcript panel of the meeting answers
// "transcription:auto_start" while it is on the page; when the window shows something else by
// then (the user went on while the recording was being saved), the window answers it here. The
// program transcribes the stopped recording itself (in place of lines it already has, keeping
// their edits); an answer gets that transcription's outcome, however many windows answer.
import { call, invoke, listen } from "../../ipc";
import type { RecordingStore } from "../../audio/recording-store";
import { retranscribeAll, startTranscription } from "../../audio/transcription";
import { showError, showToast } from "../../components/Toasts";
import { endedByQuit } from "../../errors";
import { settings } from "../../stores/settings";

const panels = new Map<string, number>();

// A transcript panel of the meeting is on the page until the returned function is called.
export function panelShown(meetingId: string): () => void {
  panels.set(meetingId, (panels.get(meetingId) ?? 0) + 1);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const n = (panels.get(meetingId) ?? 1) - 1;
    if (n > 0) panels.set(meetingId, n);
    else panels.delete(meetingId);
  };
}

async function storedLineCount(meetingId: string): Promise<number> {
  const stored = await call("storage_get_transcript_lines", { meetingId }).catch(() => null);
  return Array.isArray(stored) ? stored.length : 0;
}

// The meeting's live text stays in `store` until its stored transcript has come.
async function transcribeUnshown(meetingId: string, store: RecordingStore): Promise<void> {
  const s = settings.value.status === "ready" ? settings.value.value : null;
  if (await storedLineCount(meetingId)) await retranscribeAll(invoke, s, meetingId, true, true);
  else await startTranscription(invoke, s, meetingId, true);
  if (await storedLineCount(meetingId)) store.clearPartialLines(meetingId);
}

// Listens for the whole life of the window; answers the stops of meetings no panel shows.
export function answerAutoStartOffPage(store: RecordingStore): Promise<() => void> {
  return listen("transcription:auto_start", (p) => {
    const id = (p as { meeting_id?: unknown })?.meeting_id;
    if (typeof id !== "string" || panels.has(id)) return;
    transcribeUnshown(id, store).catch((e) => {
      // Cut short by the quit: the program owes it and transcribes it at its next start.
      if (endedByQuit(e)) showToast("Quorlen was closed before a stopped recording was transcribed. It is transcribed when Quorlen starts again.", "info");
      else showError("A stopped recording was not transcribed", e);
    });
  });
}
