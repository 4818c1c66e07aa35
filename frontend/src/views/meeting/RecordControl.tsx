// Recording a meeting: the control to start it (any meeting, also one made in a note), the bar
// while it records, and its live lines until the stored transcript replaces them.
import { useEffect, useRef, useState } from "preact/hooks";
import type { StoredMeeting } from "../../api";
import { call } from "../../ipc";
import { RECORDING_RUNNING, type RecordingController } from "../../audio/capture";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Progress } from "../../components/Progress";
import { focusIfLost } from "../../focus";
import { showError } from "../../components/Toasts";
import { routeHref } from "../../router";

function clock(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Marks the stored meeting as recording and starts the microphone for it. The page's copy may be
// older than the stored meeting (participants named since, a summary's changes): only the status
// changes, on the meeting as it is stored; `meeting` is saved only when the store has none yet.
// A meeting deleted in another window has none either: the program refuses to save it again and
// says it was deleted, and nothing is recorded.
export async function recordMeeting(rec: RecordingController, meeting: StoredMeeting): Promise<void> {
  if (rec.store.state.isRecording || rec.store.state.isStarting) throw new Error(RECORDING_RUNNING);
  const stored = await call("storage_get_meeting", { id: meeting.id });
  await call("storage_save_meeting", { meeting: { ...(stored ?? meeting), status: "recording" } });
  await rec.startRecording(meeting.id);
}

// Re-renders the caller on every change of the recording state.
export function useRecordingState(rec: RecordingController) {
  const [, tick] = useState(0);
  useEffect(() => rec.store.subscribe(() => tick((x) => x + 1)), [rec]);
  return rec.store.state;
}

interface Props {
  rec: RecordingController;
  meeting: StoredMeeting;
  canRecord: boolean;
  onStopped: () => void;
  // The meeting was recorded before: a new recording begins its file anew, so it is asked first.
  hasAudio?: boolean;
}

export function RecordControl({ rec, meeting, canRecord, onStopped, hasAudio = false }: Props) {
  const s = useRecordingState(rec);
  const [starting, setStarting] = useState(false);
  const [asking, setAsking] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [, tick] = useState(0);
  const mine = s.isRecording && rec.meetingId === meeting.id;
  // The button pressed goes busy or away as the recording starts or ends: the focus goes on to
  // Stop while this meeting records (also after "Record now" opened it), and after a stop to the
  // start button that takes Stop's place.
  const bar = useRef<HTMLDivElement>(null);
  const control = useRef<HTMLDivElement>(null);
  const stoppedHere = useRef(false);
  useEffect(() => {
    const button = (box: HTMLDivElement | null, id: string) => box?.querySelector<HTMLElement>(`[data-testid="${id}"]`);
    if (mine) focusIfLost(button(bar.current, "stop-recording"));
    else if (stoppedHere.current) focusIfLost(button(control.current, "start-recording"));
    stoppedHere.current = false;
  }, [mine]);

  useEffect(() => {
    if (!mine) return;
    let frame = 0;
    const meter = () => {
      if (rec.store.state.isRecording) {
        rec.store.state.micLevel = rec.capture.getMicLevel();
        tick((x) => x + 1);
      }
      frame = requestAnimationFrame(meter);
    };
    frame = requestAnimationFrame(meter);
    return () => cancelAnimationFrame(frame);
  }, [rec, mine]);

  const start = async () => {
    setAsking(false);
    setStarting(true);
    try {
      await recordMeeting(rec, meeting);
    } catch (e) {
      showError("Could not start the recording", e);
    } finally {
      setStarting(false);
    }
  };

  const stop = async () => {
    stoppedHere.current = true;
    setStopping(true);
    try {
      // First of all: a window that goes away before the recording's last audio has arrived
      // leaves a recording that the program closes as stopped, not as cut off.
      await call("audio_stop_requested", { meetingId: meeting.id }).catch(() => false);
      await rec.stopRecording();
      const m = await call("storage_get_meeting", { id: meeting.id });
      if (m && m.status === "recording") await call("storage_save_meeting", { meeting: { ...m, status: "completed" } });
    } catch (e) {
      showError("Could not mark the meeting completed", e);
    } finally {
      setStopping(false);
      onStopped();
    }
  };

  const partial = rec.store.lines.filter((l) => !l.isFinal && l.meetingId === meeting.id);
  return (
    <>
      {s.error ? <div class="error-box" role="alert">{s.error}</div> : null}
      {mine ? (
        <div class="recording panel" data-testid="recording-bar" ref={bar}>
          <span class={s.isSpeechActive ? "dot live" : "dot"} /> <span data-testid="recording-clock">{clock(s.elapsedSeconds * 1000)}</span>
          <div class="meter"><div class="level" style={{ width: `${Math.round(s.micLevel * 100)}%` }} /></div>
          {s.isPaused ? <Button onClick={() => rec.resumeRecording()}>Resume</Button> : <Button onClick={() => rec.pauseRecording()}>Pause</Button>}
          <Button variant="danger" busy={stopping} data-testid="stop-recording" onClick={() => void stop()}>Stop</Button>
          {stopping ? <span class="status" role="status">{s.link === "ok" ? "Saving the recording…" : "Saving the recording once Quorlen answers…"}</span> : null}
          {s.link !== "ok" ? (
            <p class="notice warning" role="status" data-testid="recording-unreachable">
              {s.link === "restarted"
                ? "Quorlen was started again during the recording. The recording goes on here, and what Quorlen has not received is sent once this page has its new access token."
                : "Quorlen cannot be reached. The recording goes on here: what it records is kept in this page and sent, in order, as soon as Quorlen answers. Stop works, and waits for that."}
            </p>
          ) : null}
        </div>
      ) : canRecord ? (
        <div class="toolbar" data-testid="record-control" ref={control}>
          <Button variant="primary" busy={starting || s.isStarting} disabled={s.isRecording} data-testid="start-recording" onClick={() => (hasAudio ? setAsking(true) : void start())}>
            Start recording
          </Button>
          {starting || s.isStarting ? (
            <span class="status" role="status" data-testid="recording-starting">
              <Progress label="Starting the recording" /> Starting the recording… (the microphone is being opened)
            </span>
          ) : s.isRecording && rec.meetingId ? (
            <span class="status">Another meeting is being recorded: <a href={routeHref({ view: "meetings", id: rec.meetingId })}>go to it</a> to stop it first.</span>
          ) : null}
        </div>
      ) : null}
      <Dialog title="Record this meeting again?" open={asking} onClose={() => setAsking(false)} testId="record-again-dialog">
        <p>This meeting already has a recording. Recording again replaces that recording, and its transcript is made anew from the new one.</p>
        <div class="toolbar">
          <Button variant="danger" data-testid="record-again" onClick={() => void start()}>Record again</Button>
          <Button onClick={() => setAsking(false)}>Keep the recording</Button>
        </div>
      </Dialog>
      {partial.length ? (
        <div class="partial-lines" aria-live="polite" data-testid="partial-lines">
          <small class="status">Live text (replaced by the full transcript when the recording has been transcribed)</small>
          {partial.map((l) => <p key={l.id} class="line partial"><time>{clock(l.timestamp)}</time>{l.text}</p>)}
        </div>
      ) : null}
    </>
  );
}
