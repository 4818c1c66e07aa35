// The transcription that follows a recording's stop is the program's: it runs it whether or not a
// window answers "transcription:auto_start". Only a transcript panel that shows the meeting answers
// that event (and so shows the run); a window showing something else asks for nothing, so no tab
// holds a connection for a run it does not show. It still follows the run's end here: the live
// lines of the recording give way to the stored transcript, and the window that recorded the
// meeting says when its transcription failed.
import type { TranscriptionStatus } from "../../api";
import { call, listen } from "../../ipc";
import type { RecordingStore } from "../../audio/recording-store";
import { showError, showToast } from "../../components/Toasts";
import { endedByQuit } from "../../errors";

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

// Listens for the whole life of the window; follows the ends of runs of meetings no panel shows.
export function followTranscriptionsOffPage(store: RecordingStore): Promise<() => void> {
  return listen("transcription:complete", (p) => {
    const e = p as { meetingId?: unknown; segmentCount?: unknown };
    const id = e?.meetingId;
    if (typeof id !== "string" || panels.has(id)) return;
    // Its live lines are this window's: it recorded the meeting.
    if (!store.lines.some((l) => l.meetingId === id)) return;
    if (typeof e.segmentCount === "number" && e.segmentCount > 0) return store.clearPartialLines(id);
    call("transcription_status", { meetingId: id }).then((s: TranscriptionStatus) => {
      if (s.running || !s.last || s.last.ok) return;
      // Cut short by the quit: the program owes it and transcribes it at its next start.
      if (endedByQuit(s.last.error)) showToast("Quorlen was closed before a stopped recording was transcribed. It is transcribed when Quorlen starts again.", "info");
      else showError("A stopped recording was not transcribed", s.last.error);
    }, () => undefined);
  });
}
