// A meeting's speakers: the names in use, "Identify speakers", and naming each voice the separation
// found. After a transcription the program itself identifies them when automatic separation is on;
// the panel shows that run as it shows its own.
import { useEffect, useRef, useState } from "preact/hooks";
import type { DiarizationCluster, DiarizationComplete, DiarizationFailure, Speaker, TranscriptLineRecord } from "../../api";
import { call, listen } from "../../ipc";
import { Button } from "../../components/Button";
import { Loadable, type LoadState } from "../../components/Loadable";
import { Progress } from "../../components/Progress";
import { showError } from "../../components/Toasts";
import { errorText, plainError } from "../../errors";

interface Props {
  meetingId: string;
  speakers: LoadState<Speaker[]>;
  lines: LoadState<TranscriptLineRecord[]>;
  reload: () => void;
  // Identifying speakers needs the recording.
  hasAudio?: boolean;
}

// The names the user gave the speakers of a meeting's lines, by line. The automatic labels
// ("Speaker 2") are no names: confirming one would remember a voice under it.
function namesByLine(lines: LoadState<TranscriptLineRecord[]>, speakers: LoadState<Speaker[]>): Map<string, string> {
  const out = new Map<string, string>();
  if (lines.status !== "ready" || speakers.status !== "ready") return out;
  const named = new Map(speakers.value.filter((s) => s.name && !/^Speaker \d+$/.test(s.name)).map((s) => [s.id, s.name]));
  for (const l of lines.value) {
    const name = l.speakerId ? named.get(l.speakerId) : undefined;
    if (name) out.set(l.id, name);
  }
  return out;
}

// A run gives the meeting's speakers new rows under automatic labels: a voice that no remembered
// voice names is offered the name most of its lines had before the run, each name to one voice.
function namesBefore(clusters: DiarizationCluster[], before: Map<string, string>): Map<string, string> {
  const out = new Map<string, string>();
  const given = new Set(clusters.map((c) => c.suggestedName).filter(Boolean));
  for (const c of clusters) {
    if (c.suggestedName) continue;
    const counts = new Map<string, number>();
    for (const id of c.lineIds) {
      const name = before.get(id);
      if (name && !given.has(name)) counts.set(name, (counts.get(name) ?? 0) + 1);
    }
    const best = [...counts].sort((a, b) => b[1] - a[1])[0];
    if (best) {
      out.set(c.label, best[0]);
      given.add(best[0]);
    }
  }
  return out;
}

export function SpeakersPanel({ meetingId, speakers, lines, reload, hasAudio = true }: Props) {
  const [available, setAvailable] = useState<boolean | null>(null);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [clusters, setClusters] = useState<DiarizationCluster[] | null>(null);
  const [names, setNames] = useState<Record<string, string>>({});
  const [confirming, setConfirming] = useState(false);
  // What the lines were called when the run was asked for (read by the event handlers).
  const shown = useRef({ lines, speakers });
  shown.current = { lines, speakers };
  const before = useRef<Map<string, string>>(new Map());
  const begin = () => {
    before.current = namesByLine(shown.current.lines, shown.current.speakers);
    setFailure(null);
    setClusters(null);
    setRunning(true);
  };

  useEffect(() => {
    call("diarization_is_available").then((a) => setAvailable(Boolean(a)), () => setAvailable(false));
  }, []);

  const identify = async () => {
    begin();
    try {
      await call("diarization_run", { meetingId });
    } catch (e) {
      setRunning(false);
      setFailure(errorText(e));
    }
  };

  useEffect(() => {
    const offs: Promise<() => void>[] = [
      // Any run of the meeting, the program's own after a transcription included.
      listen("diarization:started", (p) => {
        if ((p as { meetingId?: string })?.meetingId === meetingId) begin();
      }),
      listen("diarization:complete", (p) => {
        const e = p as DiarizationComplete;
        if (e?.meetingId !== meetingId) return;
        setRunning(false);
        // A run asked for while this one went on was refused; this one's outcome stands.
        setFailure(null);
        setClusters(e.clusters);
        const earlier = namesBefore(e.clusters, before.current);
        setNames(Object.fromEntries(e.clusters.map((c) => [c.label, c.suggestedName ?? earlier.get(c.label) ?? ""])));
        reload();
      }),
      listen("diarization:error", (p) => {
        const e = p as DiarizationFailure;
        if (e?.meetingId !== meetingId) return;
        setRunning(false);
        setFailure(e.error);
      }),
    ];
    return () => offs.forEach((o) => o.then((off) => off()).catch(() => {}));
  }, [meetingId]);

  // The speaker the automatic assignment gave a cluster's first line: confirming renames it.
  const assignedSpeaker = (c: DiarizationCluster): string | undefined => {
    if (lines.status !== "ready" || !c.lineIds.length) return undefined;
    return lines.value.find((l) => l.id === c.lineIds[0])?.speakerId ?? undefined;
  };

  const confirm = async () => {
    if (!clusters) return;
    setConfirming(true);
    try {
      await call("diarization_confirm", {
        meetingId,
        assignments: clusters.map((c) => {
          const participantId = assignedSpeaker(c);
          return { label: c.label, newName: names[c.label] ?? "", ...(participantId ? { participantId } : {}) };
        }),
      });
      setClusters(null);
      reload();
    } catch (e) {
      showError("The speaker names were not saved", e);
    } finally {
      setConfirming(false);
    }
  };

  return (
    <section class="panel" data-panel="speakers">
      <h2>Speakers</h2>
      <Loadable state={speakers} label="the speakers" isEmpty={(l) => !l.length} empty={<p class="status">No speakers yet.</p>}>
        {(l) => l.map((s) => <span key={s.id} class="speaker" data-testid="speaker-name" style={{ borderColor: s.color }}>{s.name}</span>)}
      </Loadable>
      {hasAudio ? (
        <div class="toolbar">
          <Button onClick={() => void identify()} busy={running} disabled={available === false || running} data-testid="identify-speakers">
            Identify speakers
          </Button>
        </div>
      ) : (
        <p class="status" data-testid="speakers-need-audio">Speakers are told apart from the recording: record this meeting first.</p>
      )}
      {hasAudio && available === false ? (
        <p class="status" data-testid="diarization-hint">
          Telling speakers apart needs the diarization worker and its two models. See native/diarization/SETUP.md for where they go.
        </p>
      ) : null}
      {running ? <Progress label="Identifying speakers" /> : null}
      {failure ? <div class="error-box" role="alert" data-testid="diarization-error">Speakers could not be identified: {plainError(failure).text}</div> : null}
      {clusters && !clusters.length ? <p class="status">No speaker talked long enough to be told apart.</p> : null}
      {clusters && clusters.length ? (
        <form class="speaker-clusters" data-testid="speaker-clusters" onSubmit={(e) => { e.preventDefault(); void confirm(); }}>
          {clusters.map((c, i) => (
            <fieldset key={c.label} class="speaker-cluster" data-testid="speaker-cluster">
              <legend>Speaker {i + 1} · {c.totalLines} {c.totalLines === 1 ? "line" : "lines"}</legend>
              {c.sampleLines.map((t, n) => <p key={n} class="sample-line">“{t}”</p>)}
              <label class="field">
                Name
                <input type="text" value={names[c.label] ?? ""} data-testid="speaker-name-input" aria-label={`Name of speaker ${i + 1}`}
                  placeholder={c.suggestedName ? undefined : "Who is this?"}
                  onInput={(e) => setNames({ ...names, [c.label]: (e.target as HTMLInputElement).value })} />
              </label>
              {c.suggestedName ? <small class="status" data-testid="suggested-name">Recognised as {c.suggestedName}</small> : null}
            </fieldset>
          ))}
          <Button type="submit" busy={confirming} data-testid="confirm-speakers">Confirm</Button>
        </form>
      ) : null}
    </section>
  );
}
