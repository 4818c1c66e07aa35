// A meeting's stored transcript: the full transcription with its progress and live segments
// (started by the end of a recording or by hand), correcting a line, and re-transcribing a line
// or the whole meeting.
import { useEffect, useRef, useState } from "preact/hooks";
import type { FullProgress, TranscriptionStatus, TranscriptLineRecord, TranscriptSegment } from "../../api";
import { call, invoke, listen } from "../../ipc";
import { applyEngineSettings, lineRange, retranscribeAll as retranscribe, startTranscription } from "../../audio/transcription";
import { Button } from "../../components/Button";
import { Loadable, type LoadState } from "../../components/Loadable";
import { Progress } from "../../components/Progress";
import { showError } from "../../components/Toasts";
import { endedByQuit, plainError } from "../../errors";
import { settings } from "../../stores/settings";
import { panelShown } from "./auto-transcribe";

function clock(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

const STEP_TEXT: Record<FullProgress["status"], string> = {
  converting: "Preparing the audio…",
  transcribing: "Transcribing…",
  saving: "Saving the transcript…",
};

function currentSettings() {
  return settings.value.status === "ready" ? settings.value.value : null;
}

type Ended = { kind: "failed"; error: unknown } | { kind: "owed" } | { kind: "stopped" };

function Outcome({ ended }: { ended: Ended }) {
  if (ended.kind === "owed")
    return (
      <p class="notice" role="status" data-testid="transcription-waiting">
        Quorlen was closed before this recording was transcribed. Its transcription runs by itself when Quorlen starts again.
      </p>
    );
  if (ended.kind === "stopped")
    return (
      <p class="notice" role="status" data-testid="transcription-waiting">
        The transcription was stopped because Quorlen was closing. Once Quorlen is running again, press Transcribe to run it again.
      </p>
    );
  const plain = plainError(ended.error);
  return (
    <div class="error-box" role="alert" data-testid="transcription-error">
      The transcription failed: {plain.text}
      {plain.fix ? <> <a href={plain.fix.href}>{plain.fix.label}</a></> : null}
    </div>
  );
}

interface Props {
  meetingId: string;
  lines: LoadState<TranscriptLineRecord[]>;
  reload: () => void;
  names: Map<string, string>;
  canTranscribe: boolean;
  // Transcribing needs the recording; without one the panel says how to get it.
  hasAudio?: boolean;
  // The recording was cut off before its stop: the panel says so and offers its transcription.
  interrupted?: boolean;
}

type Step = FullProgress["status"] | "starting";

// A run that waits for its turn or the recording's files is shown as starting.
const stepOf = (s: TranscriptionStatus): Step => (s.step && s.step !== "waiting" ? s.step : "starting");

export function TranscriptPanel({ meetingId, lines, reload, names, canTranscribe: transcribeCommand, hasAudio = true, interrupted = false }: Props) {
  const canTranscribe = transcribeCommand && hasAudio;
  // The meeting's transcription under way, whoever asked for it (this page, another page, the
  // program after a stop), as its events and transcription_status tell it.
  const [step, setStep] = useState<Step | null>(null);
  const [live, setLive] = useState<TranscriptSegment[]>([]);
  // How the last run ended when it did not end well. A run the program's quit cut short is no
  // failure: the stop's own transcription is owed again and runs at the next start.
  const [failure, setFailure] = useState<Ended | null>(null);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [busyLine, setBusyLine] = useState<string | null>(null);
  const [keepEdits, setKeepEdits] = useState(true);

  const showing = useRef(false);
  showing.current = step !== null;
  // Whether the run followed is the stop's (the program's), and how many runs of the meeting
  // ended since the page opened: an answer that comes after its run's end belongs to no run.
  const answersStop = useRef(false);
  const ends = useRef(0);
  const shownId = useRef(meetingId);
  shownId.current = meetingId;
  const openedId = useRef(meetingId);
  const quitKind = (): Ended => ({ kind: answersStop.current ? "owed" : "stopped" });
  const outcome = (error: unknown): Ended => (endedByQuit(error) ? quitKind() : { kind: "failed", error });
  const settle = (s: TranscriptionStatus | null) => {
    if (!s || s.meetingId !== shownId.current) return;
    if (s.running) return setStep(stepOf(s));
    setStep(null);
    setLive([]);
    if (s.last && !s.last.ok) setFailure(outcome(s.last.error ?? ""));
  };
  const ask = async (work: () => Promise<TranscriptionStatus | null>, stop = false) => {
    answersStop.current = stop;
    setFailure(null);
    setLive([]);
    setStep("starting");
    const seen = ends.current;
    try {
      const s = await work();
      if (ends.current !== seen) return;
      if (s?.running) return settle(s);
      // Over already (the stop's transcription had ended): its outcome is the answer.
      setStep(null);
      setLive([]);
      reload();
      settle(s);
    } catch (e) {
      setStep(null);
      setLive([]);
      setFailure(outcome(e));
    }
  };
  // A transcription asked for while the meeting shows lines (a recording made again, the
  // recording of a cut-off meeting) takes their place instead of adding a second set beside them.
  const shown = useRef(lines);
  shown.current = lines;
  const keepEditsNow = useRef(keepEdits);
  keepEditsNow.current = keepEdits;
  const retranscribeAll = (autoStart = false) => retranscribe(invoke, currentSettings(), meetingId, keepEditsNow.current, autoStart);
  // `autoStart`: in answer to the stop, whose transcription is the program's.
  const transcribeNow = (autoStart: boolean) => void ask(() => {
    const l = shown.current;
    return l.status === "ready" && l.value.length ? retranscribeAll(autoStart) : startTranscription(invoke, currentSettings(), meetingId, autoStart);
  }, autoStart);
  const transcribe = () => transcribeNow(false);
  const hasLines = lines.status === "ready" && lines.value.length > 0;

  useEffect(() => {
    const shownHere = panelShown(meetingId);
    // Another meeting: what the last one's run left shown goes (a press made before this effect
    // ran is this meeting's and stays).
    if (openedId.current !== meetingId) {
      openedId.current = meetingId;
      setStep(null);
      setFailure(null);
    }
    // A page opened while a run goes on (the program's after a stop, another page's) shows it.
    answersStop.current = true;
    call("transcription_status", { meetingId }).then((s) => {
      if (!s?.running && !(s?.last && !s.last.ok)) return;
      if (s.running) setStep((x) => x ?? stepOf(s));
      else setFailure((f) => f ?? outcome(s.last!.error ?? ""));
    }, () => {});
    const offs: Promise<() => void>[] = [
      listen("transcription:auto_start", (p) => {
        if ((p as { meeting_id?: string })?.meeting_id === meetingId) transcribeNow(true);
      }),
      listen("transcription:full_progress", (p) => {
        const e = p as FullProgress;
        if (e?.meetingId !== meetingId) return;
        // Any run of the meeting: a new one ends what the last one left said.
        if (!showing.current) setLive([]);
        setStep(e.status);
        setFailure(null);
      }),
      listen("transcription:complete", (p) => {
        if ((p as { meetingId?: string })?.meetingId !== meetingId) return;
        ends.current++;
        setStep(null);
        setLive([]);
        reload();
        // How it ended, and whether another run of the meeting follows it.
        call("transcription_status", { meetingId }).then(settle, () => {});
      }),
      listen("transcription:segment", (p) => {
        const s = p as TranscriptSegment;
        if (s?.meetingId === meetingId && showing.current) setLive((l) => [...l, s]);
      }),
    ];
    return () => {
      shownHere();
      offs.forEach((o) => o.then((off) => off()).catch(() => {}));
    };
  }, [meetingId]);

  const saveEdit = async () => {
    if (!editing) return;
    const text = editing.text.trim();
    if (!text) {
      showError("A line cannot be empty", new Error("Type the corrected text or press Escape to keep the line."));
      return;
    }
    try {
      await call("storage_update_transcript_line", { id: editing.id, text, edited: true });
      setEditing(null);
      reload();
    } catch (e) {
      showError("The correction was not saved", e);
    }
  };

  const retranscribeLine = async (list: TranscriptLineRecord[], index: number) => {
    const line = list[index];
    setBusyLine(line.id);
    try {
      await applyEngineSettings(invoke, currentSettings());
      const text = await call("transcription_retranscribe_chunk", { meetingId, lineId: line.id, ...lineRange(list, index) });
      if (!text) showError("Nothing was recognised", new Error("The line keeps its text."));
      reload();
    } catch (e) {
      showError("The line was not re-transcribed", e);
    } finally {
      setBusyLine(null);
    }
  };

  const running = step !== null;
  return (
    <section class="panel" data-panel="transcript">
      <h2>Transcript</h2>
      {running ? (
        <div class="transcription-progress" role="status" data-testid="transcription-progress">
          <Progress label={step === "starting" ? "Starting the transcription…" : STEP_TEXT[step]} />
          <span>{step === "starting" ? "Starting the transcription…" : STEP_TEXT[step]}</span>
          {live.map((s) => <p key={s.id} class="line partial"><time>{clock(s.timestamp)}</time>{s.text}</p>)}
        </div>
      ) : null}
      {interrupted && !running ? (
        <div class="notice warning" role="status" data-testid="recording-interrupted">
          <p>This recording was cut off before it was stopped (the window was reloaded or closed, or the program ended). The audio received until then is kept.</p>
          {canTranscribe ? <Button variant="primary" data-testid="transcribe-interrupted" onClick={transcribe}>Transcribe the recording</Button> : null}
        </div>
      ) : null}
      {failure ? <Outcome ended={failure} /> : null}
      <Loadable state={lines} label="the transcript" isEmpty={(l) => !l.length} empty={<p class="status">No transcript yet.</p>}>
        {(list) => list.map((x, i) => (
          <div key={x.id} class="line" data-testid="transcript-line">
            <time>{clock(x.timestamp)}</time>
            {x.speakerId ? <strong>{names.get(x.speakerId) ?? x.speakerId}: </strong> : null}
            {editing?.id === x.id ? (
              <form class="inline-form" onSubmit={(e) => { e.preventDefault(); void saveEdit(); }}>
                <input type="text" aria-label="Line text" value={editing.text} autoFocus
                  onInput={(e) => setEditing({ id: x.id, text: (e.target as HTMLInputElement).value })}
                  onKeyDown={(e) => { if (e.key === "Escape") setEditing(null); }} />
                <Button type="submit">Save</Button>
                <Button onClick={() => setEditing(null)}>Cancel</Button>
              </form>
            ) : (
              <>
                <span class="line-text" data-testid="line-text" title="Click to correct" tabIndex={0} role="button"
                  onClick={() => setEditing({ id: x.id, text: x.text })}
                  onKeyDown={(e) => { if (e.key === "Enter") setEditing({ id: x.id, text: x.text }); }}>{x.text}</span>
                {x.edited ? <small class="status" data-testid="line-edited"> (edited)</small> : null}
                {canTranscribe ? (
                  <Button busy={busyLine === x.id} disabled={running || (busyLine !== null && busyLine !== x.id)}
                    onClick={() => void retranscribeLine(list, i)}>Re-transcribe line</Button>
                ) : null}
              </>
            )}
          </div>
        ))}
      </Loadable>
      {transcribeCommand && !hasAudio ? (
        <p class="status" data-testid="transcript-needs-audio">No recording yet: start recording to get this meeting's transcript.</p>
      ) : null}
      {canTranscribe ? (
        <div class="toolbar">
          {hasLines ? null : <Button disabled={running} onClick={transcribe}>Transcribe</Button>}
          <Button disabled={running} onClick={() => void ask(() => retranscribeAll())}>Re-transcribe all</Button>
          <label class="field inline">
            <input type="checkbox" checked={keepEdits} onChange={(e) => setKeepEdits((e.target as HTMLInputElement).checked)} />
            Keep my edits
          </label>
        </div>
      ) : null}
    </section>
  );
}
