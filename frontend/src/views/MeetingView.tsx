// One meeting: recording controls while it records, its transcript, speakers, summary, actions,
// chat, and the export to Obsidian (set up in the Obsidian section of the settings).
import { useEffect, useRef, useState } from "preact/hooks";
import type { Action, ChatMessage, ChatRoutedReply, MeetingRecord, Speaker, StoredMeeting, Summary, SummaryStatus, TokenEvent, TranscriptLineRecord } from "../api";
import { call, cancelStream, hostKind, invoke, isUnreachable, listen, newRequestId, ownToken } from "../ipc";
import { commandAvailable, load } from "../capabilities";
import type { RecordingController } from "../audio/capture";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { Loadable, useLoad } from "../components/Loadable";
import { Progress } from "../components/Progress";
import { copyText, Markdown } from "../components/Markdown";
import { showError, showToast } from "../components/Toasts";
import { errorText, plainError } from "../errors";
import { routeHref } from "../router";
import { outcomeText, routerOutcome } from "../routing";
import { useMeetingChanges } from "../stores/meetings";
import { settings } from "../stores/settings";
import { itemList } from "./meeting/items";
import { RecordControl, useRecordingState } from "./meeting/RecordControl";
import { copyToRecords } from "./meeting/records";
import { markRecordingHere, recordedHere as tabRecorded } from "../audio/recorded-here";
import { keepSummaryFailure, readSummaryFailure, type SummaryFailure } from "./meeting/summary-failure";
import { SpeakersPanel } from "./meeting/SpeakersPanel";
import { TranscriptPanel } from "./meeting/TranscriptPanel";

// A summary as Markdown text, the way it is copied.
export function summaryMarkdown(s: Summary): string {
  const parts = s.tldr ? [s.tldr] : [];
  for (const [label, v] of [["Key points", s.keyPoints], ["Decisions", s.decisions], ["Action items", s.actionItems]] as const) {
    const items = itemList(v);
    if (items.length) parts.push(`## ${label}\n\n${items.map((i) => `- ${i}`).join("\n")}`);
  }
  return parts.join("\n\n");
}

interface Caps { transcribe: boolean; summarise: boolean; chat: boolean; export: boolean; record: boolean }

function ExportBar({ meetingId }: { meetingId: string }) {
  const [status, setStatus] = useState<{ text: string; error?: boolean; conflict?: { notePath: string; content: string } } | null>(null);
  const [busy, setBusy] = useState(false);
  const s = settings.value.status === "ready" ? settings.value.value : null;
  const configured = s ? Boolean(s.obsidianEnabled) : true;
  const run = async () => {
    setBusy(true);
    setStatus({ text: "Exporting to Obsidian…" });
    try {
      const r = await call("obsidian_export_meeting", { meetingId });
      if (!r.conflict) setStatus({ text: `Exported to ${r.notePath}` });
      else setStatus({ text: `A note already exists at ${r.notePath}.`, conflict: { notePath: r.notePath, content: r.content ?? "" } });
    } catch (e) {
      setStatus({ text: `Export failed: ${errorText(e)}`, error: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="toolbar" data-testid="export-bar">
      <Button onClick={() => void run()} busy={busy} disabled={!configured}>Export to Obsidian</Button>
      {!configured || status?.error ? (
        <a href={routeHref({ view: "settings", section: "obsidian" })} data-testid="export-settings-link">Set up Obsidian export in Settings</a>
      ) : null}
      {busy ? <span style={{ width: "120px" }}><Progress label="Exporting" /></span> : null}
      {status ? <span class="status" role="status">{status.text}</span> : null}
      {status?.conflict ? (
        <Button data-testid="obsidian-overwrite" onClick={async () => {
          try {
            await call("obsidian_overwrite_note", status.conflict!);
            setStatus({ text: `Exported to ${status.conflict!.notePath}` });
          } catch (e) { setStatus({ text: `Export failed: ${errorText(e)}`, error: true }); }
        }}>Replace it</Button>
      ) : null}
    </div>
  );
}

// A chat line; `cutOff` marks an answer kept as far as it came (time limit, stop, lost connection).
type ChatLine = ChatMessage & { cutOff?: boolean };

function Chat({ meetingId, canChat }: { meetingId: string; canChat: boolean }) {
  const [history, setHistory] = useState<ChatLine[]>([]);
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  // The answer as the model writes it, shown until the whole answer arrives.
  const [live, setLive] = useState<string | null>(null);
  // The model's server is busy with another request: the question waits until its first token.
  const [waiting, setWaiting] = useState(false);
  // The request being answered: only its token events are this chat's, and leaving stops it.
  const current = useRef<string | null>(null);
  const stopped = useRef(false);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void listen("llm:chat_progress", (payload) => {
      const t = ownToken(payload, current.current);
      if (!t) return;
      if (t.waiting) setWaiting(true);
      if (t.restart) setLive("");
      if (t.done || !t.token) return;
      setWaiting(false);
      setLive((x) => (x ?? "") + t.token);
    }).then((u) => { if (gone) u(); else off = u; });
    return () => {
      gone = true;
      off?.();
      if (current.current) cancelStream(current.current);
    };
  }, []);
  useEffect(() => {
    load<ChatMessage[]>("db_get_chat_messages", { meetingId }, [])
      .then((l) => setHistory(l.map((m) => ({ role: m.role, content: m.content }))))
      .catch((e) => showError("Could not load the chat", e));
  }, [meetingId]);
  return (
    <section class="panel" data-panel="chat">
      <h2>{canChat ? "Ask about this meeting" : "Chat"}</h2>
      <div class="chat-log">
        {history.map((m, i) => (
          <p key={i} class={`chat ${m.role}${m.cutOff ? " cut-off" : ""}`} data-testid={m.cutOff ? "chat-cut-off" : undefined}>{m.content}</p>
        ))}
        {live !== null && waiting ? <p class="status" role="status" data-testid="chat-waiting">The model is busy with another request; your question waits for it. Stop ends the wait.</p> : null}
        {live !== null ? <p class="chat assistant live" data-testid="chat-live" aria-live="polite">{live}</p> : null}
        {!history.length && live === null ? <p class="status">No questions asked.</p> : null}
      </div>
      {canChat ? (
        <form class="inline-form" onSubmit={async (e) => {
          e.preventDefault();
          const message = text.trim();
          if (!message || busy) return;
          setText("");
          const before = history.map(({ role, content }) => ({ role, content }));
          setHistory([...history, { role: "user", content: message }]);
          setBusy(true);
          const requestId = newRequestId();
          current.current = requestId;
          stopped.current = false;
          setLive("");
          try {
            const answer = await call("llm_chat_routed", { meetingId, message, history: before, requestId });
            const a = answer as (ChatRoutedReply & { content?: string }) | string;
            const content = typeof a === "string" ? a : a?.response ?? a?.content ?? JSON.stringify(a);
            const cutOff = typeof a === "object" && !!a?.cutOff;
            setHistory((h) => [...h, { role: "assistant", content, cutOff }]);
          } catch (err) {
            // The back end keeps no question without its answer: it leaves the log, and goes back
            // into the box to be asked again unless something new was typed there.
            setHistory((h) => (h.length && h[h.length - 1].role === "user" && h[h.length - 1].content === message ? h.slice(0, -1) : h));
            setText((t) => t || message);
            // A question stopped before any text came has no answer to show and no error.
            if (!stopped.current) {
              const o = routerOutcome(err);
              showError("The question was not answered", o.kind === "error" ? err : outcomeText(o));
            }
          } finally { current.current = null; setLive(null); setWaiting(false); setBusy(false); }
        }}>
          <input type="text" placeholder="Your question" aria-label="Your question" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
          <Button type="submit" busy={busy}>Ask</Button>
          {busy ? (
            <Button type="button" data-testid="chat-stop" onClick={() => {
              stopped.current = true;
              if (current.current) cancelStream(current.current);
            }}>Stop</Button>
          ) : null}
        </form>
      ) : null}
    </section>
  );
}

function SummaryFailureNotice({ failure, canRetry, onRetry }: { failure: SummaryFailure; canRetry: boolean; onRetry: () => void }) {
  const o = failure.outcome;
  const plain = o.kind === "error" ? plainError(o.message) : null;
  const what = failure.automatic ? "The automatic summary" : "The summary";
  const text = plain ? `${what} failed: ${plain.text}` : o.kind === "budget" ? `${what} was not made: ${o.message}` : outcomeText(o);
  return (
    <div class={o.kind === "queued" ? "notice" : "notice warning"} role="status" data-testid="summary-failure">
      <p>{text}</p>
      {plain?.fix ? <p><a href={plain.fix.href}>{plain.fix.label}</a></p> : null}
      {canRetry ? <Button small data-testid="summary-retry" onClick={onRetry}>{o.kind === "queued" ? "Try again now" : "Try again"}</Button> : null}
    </div>
  );
}

// The stored meeting to record into; a meeting record alone gets one under the same id.
function storedForm(m: StoredMeeting | MeetingRecord): StoredMeeting {
  if (typeof m.createdAt === "number") return m as StoredMeeting;
  const created = Date.parse(m.createdAt);
  return { id: m.id, title: m.title, createdAt: Number.isNaN(created) ? Date.now() : created, duration: null, status: "idle", participants: [], description: null, tags: null };
}

export function MeetingView({ id, recording }: { id: string; recording: RecordingController }) {
  const [caps, setCaps] = useState<Caps | null>(null);
  const [meeting, reloadMeeting] = useLoad<StoredMeeting | MeetingRecord | null>(async () => {
    const stored = await load<StoredMeeting | null>("storage_get_meeting", { id }, null);
    if (stored) return stored;
    // A meeting record made on a note before the meeting store knew it. A deleted meeting's
    // record stays, marked, for paired devices: that meeting is gone.
    const record = await call("get_meeting", { id }).catch((e) => { if (isUnreachable(e)) throw e; return null; });
    return record && !record.deletedAt ? record : null;
  }, [id]);
  const [speakers, reloadSpeakers] = useLoad(() => load<Speaker[]>("db_get_speakers", { meetingId: id }, []), [id]);
  const [lines, reloadLines] = useLoad(() => load<TranscriptLineRecord[]>("storage_get_transcript_lines", { meetingId: id }, []), [id]);
  const [summary, reloadSummary] = useLoad(() => load<Summary | null>("storage_get_summary", { meetingId: id }, null), [id]);
  const [actions, reloadActions] = useLoad(() => load<Action[]>("db_get_actions_for_meeting", { meetingId: id }, []), [id]);
  const [audio, setAudio] = useState<string | null>(null);
  // The Summarise this page asked for, and a summary under way that it did not ask for (the
  // program's own after a transcription, or another window's), as the back end tells it.
  const [asked, setAsked] = useState(false);
  const [running, setRunning] = useState<SummaryStatus | null>(null);
  const summarising: "auto" | "asked" | null = asked ? "asked" : running ? (running.automatic ? "auto" : "asked") : null;
  const [failure, setFailure] = useState<SummaryFailure | null>(() => readSummaryFailure(id));
  const recState = useRecordingState(recording);
  const recordingHere = (recState.isRecording || recState.isStarting) && recording.meetingId === id;

  // A meeting still "recording" that this window does not record lost its window mid-recording
  // (a reload, a crash): the back end closes that recording and keeps its audio, once per opening.
  // A recording this window made (and may be stopping now, while the meeting read before still says
  // "recording") is never taken for a lost one: only a page that never recorded it closes it. One
  // that the program still writes is another window's, unless this tab started it before a reload.
  const recovered = useRef<string | null>(null);
  const recordedHere = useRef<string | null>(null);
  const [recordedElsewhere, setRecordedElsewhere] = useState(false);
  // This tab recorded the meeting before it was reloaded: said at once, while the program decides.
  const [cutByReload, setCutByReload] = useState(false);
  useEffect(() => { setRecordedElsewhere(false); setCutByReload(false); }, [id]);
  if (recordingHere || (recState.isStarting && recording.meetingId === id)) recordedHere.current = id;
  // Only the meeting as the page found it when it opened is looked at: once open, the page hears
  // of each change another page makes, and a recording another page starts meanwhile is live,
  // not lost (its window may not have reached the program with its start yet).
  const opened = useRef<string | null>(null);
  useEffect(() => {
    const m = meeting.status === "ready" ? meeting.value : null;
    if (!m || m.id !== id || typeof m.createdAt !== "number") return;
    const first = opened.current !== id;
    opened.current = id;
    if (m.status !== "recording") return;
    if (recState.isStarting || recordingHere || recovered.current === id || recordedHere.current === id) return;
    if (!first) return setRecordedElsewhere(true);
    recovered.current = id;
    const ownTab = tabRecorded(id);
    if (ownTab) setCutByReload(true);
    call("audio_recover_interrupted", { meetingId: id, recordedHere: ownTab })
      .then((r) => {
        if (ownTab && r?.recovered) markRecordingHere(null);
        if (shownId.current === id) {
          setCutByReload(false);
          setRecordedElsewhere(!r?.recovered && r?.status === "recording");
        }
        reloadMeeting();
      }, (e) => {
        if (shownId.current === id) setCutByReload(false);
        showError("The interrupted recording could not be closed", e);
      });
  }, [meeting, recState.isStarting, recordingHere, id]);

  // Another page started, stopped or deleted this meeting: the page shows it as it is now.
  useMeetingChanges(reloadMeeting, id);

  useEffect(() => {
    Promise.all(["transcription_start", "llm_summarise_routed", "llm_chat_routed", "obsidian_export_meeting", "audio_start"].map((c) => commandAvailable(c)))
      .then(([transcribe, summarise, chat, exp, record]) => setCaps({ transcribe, summarise, chat, export: exp, record }));
    if (hostKind() === "desktop" && !recording.store.state.isRecording)
      call("audio_get_file_path", { meetingId: id }).then((url) => setAudio(typeof url === "string" && url ? url : null)).catch(() => setAudio(null));
    // The meeting records (memory, task board, paired devices) get what the store has.
    void copyToRecords(invoke, id);
  }, [id]);
  useEffect(() => setFailure(readSummaryFailure(id)), [id]);
  // The page may show another meeting by the time a summary call ends.
  const shownId = useRef(id);
  shownId.current = id;
  // A summary made after the failure (a queued call that went through later) ends it.
  const storedSummary = summary.status === "ready" ? summary.value : null;
  useEffect(() => {
    if (failure && typeof storedSummary?.createdAt === "number" && storedSummary.createdAt >= failure.at) {
      keepSummaryFailure(id, null);
      setFailure(null);
    }
  }, [storedSummary, failure]);

  // A failure stays with the meeting, with its cause and a way to try again, until a summary is made.
  // Only the program summarises unasked; a press while its summary runs gets that one's outcome.
  // The call answers at once: the summary's end comes as "llm:summary-status", so no request
  // stays open while the model writes.
  const summarise = async () => {
    setAsked(true);
    try {
      await call("llm_summarise_routed", { meetingId: id, background: true });
    } catch (e) {
      const kept: SummaryFailure = { automatic: false, outcome: routerOutcome(e), at: Date.now() };
      keepSummaryFailure(id, kept);
      if (shownId.current === id) setFailure(kept);
      setAsked(false);
    }
  };

  // Where the meeting's summary stands: running, failed with its reason, or done. Read when the
  // page opens (a summary may be under way already) and followed while it is open.
  const showStatus = (s: SummaryStatus | null) => {
    if (!s || s.meetingId !== id || shownId.current !== id) return;
    if (s.state === "running") return setRunning(s);
    setRunning(null);
    if (s.state !== "none") setAsked(false);
    const kept = readSummaryFailure(id);
    if (s.state === "failed") {
      if (kept && kept.at > s.at) return;
      const failed: SummaryFailure = { automatic: s.automatic, outcome: routerOutcome(s.error ?? ""), at: s.at };
      keepSummaryFailure(id, failed);
      setFailure(failed);
    } else if (s.state === "done") {
      if (kept && kept.at <= s.at) {
        keepSummaryFailure(id, null);
        setFailure(null);
      }
      reloadSummary();
      reloadActions();
    }
  };
  useEffect(() => {
    setRunning(null);
    setAsked(false);
    load<SummaryStatus | null>("llm_summary_status", { meetingId: id }, null).then(showStatus, () => {});
    const off = listen("llm:summary-status", (p) => showStatus(p as SummaryStatus));
    return () => void off.then((o) => o()).catch(() => {});
  }, [id]);

  useEffect(() => {
    const offs: Promise<() => void>[] = [
      listen("transcription:complete", (p) => {
        const e = p as { meetingId?: string; segmentCount?: number };
        if (e?.meetingId !== id) return;
        if ((e.segmentCount ?? 0) > 0) recording.store.clearPartialLines(id);
        reloadLines();
        void copyToRecords(invoke, id);
        // An interrupted recording that has its transcript is done.
        if ((e.segmentCount ?? 0) > 0)
          void call("storage_get_meeting", { id }).then(async (m) => {
            if (m?.status !== "interrupted") return;
            await call("storage_save_meeting", { meeting: { ...m, status: "completed" } });
            reloadMeeting();
          }).catch((err) => showError("Could not mark the meeting completed", err));
      }),
      listen("diarization:complete", (p) => {
        if ((p as { meetingId?: string })?.meetingId === id) void copyToRecords(invoke, id);
      }),
      // A summary stored in the background (a queued call that a retry delivered) shows at once,
      // and ends the failure notice it answers.
      listen("llm:complete", (p) => {
        if ((p as { meetingId?: string })?.meetingId !== id) return;
        reloadSummary();
        reloadActions();
      }),
    ];
    return () => offs.forEach((o) => o.then((off) => off()).catch(() => {}));
  }, [id]);

  if (meeting.status === "ready" && !meeting.value)
    return (
      <div class="view">
        <h1>Meeting</h1>
        {/* Why the recording of it stopped, when this page was recording it. */}
        {recState.error ? <div class="error-box" role="alert">{recState.error}</div> : null}
        <EmptyState title="This meeting no longer exists." testId="meeting-missing"><p>It was deleted, or its address is wrong. <a href={routeHref({ view: "meetings" })}>Back to the meetings</a></p></EmptyState>
      </div>
    );

  const names = new Map((speakers.status === "ready" ? speakers.value : []).map((s) => [s.id, s.name]));
  const hasLines = lines.status === "ready" && lines.value.length > 0;
  return (
    <div class="view" data-testid="meeting-view">
      <Loadable state={meeting} label="the meeting">
        {(m) => {
          const stored = storedForm(m!);
          // Audio exists once the meeting was recorded (its status moved on from "idle") or transcribed.
          const hasAudio = recordingHere || hasLines || (typeof m!.createdAt === "number" && m!.status !== "idle");
          return (
          <>
            <div class="view-header"><h1>{m!.title || "Untitled meeting"}</h1></div>
            {caps?.export ? <ExportBar meetingId={id} /> : null}
            {cutByReload && !recordingHere ? (
              <p class="notice" role="status" data-testid="recording-cut-by-reload">The reload of this tab cut off its recording. Quorlen is closing it now; the audio it received until the reload is kept.</p>
            ) : null}
            {recordedElsewhere && m!.status === "recording" && !recordingHere ? (
              <p class="notice" role="status" data-testid="recording-elsewhere">This meeting is being recorded in another window; its transcript follows when that window stops the recording.</p>
            ) : null}
            <RecordControl rec={recording} meeting={stored} canRecord={Boolean(caps?.record)} onStopped={() => { reloadMeeting(); reloadLines(); }}
              hasAudio={hasAudio && !recordingHere} />
            {audio && hasAudio ? <audio controls src={audio} onError={() => setAudio(null)} /> : null}
            <div class="meeting-grid">
              <TranscriptPanel meetingId={id} lines={lines} reload={reloadLines} names={names} canTranscribe={Boolean(caps?.transcribe)} hasAudio={hasAudio}
                interrupted={m!.status === "interrupted"} />
              <div>
                <SpeakersPanel meetingId={id} speakers={speakers} lines={lines} hasAudio={hasAudio}
                  reload={() => { reloadSpeakers(); reloadLines(); }} />
                <section class="panel" data-panel="summary">
                  <h2>Summary</h2>
                  <Loadable state={summary} label="the summary" isEmpty={(s) => !s} empty={<p class="status">No summary yet.</p>}>
                    {(s) => (
                      <>
                        {s!.tldr ? <Markdown text={s!.tldr} testId="summary-tldr" /> : null}
                        {([["Key points", s!.keyPoints], ["Decisions", s!.decisions], ["Action items", s!.actionItems]] as const).map(([label, v]) => {
                          const items = itemList(v);
                          return items.length ? <div key={label}><h3>{label}</h3><ul>{items.map((i, n) => <li key={n}><Markdown inline text={i} /></li>)}</ul></div> : null;
                        })}
                        <Button small data-testid="summary-copy" onClick={() => copyText(summaryMarkdown(s!)).then(() => showToast("Copied the summary."), (e) => showError("Could not copy the summary", e))}>Copy</Button>
                      </>
                    )}
                  </Loadable>
                  {summarising ? (
                    <div role="status" data-testid="summary-progress">
                      <Progress label="Summarising" />
                      <span class="status">{summarising === "auto" ? "Summarising the meeting automatically…" : "Summarising…"}</span>
                    </div>
                  ) : null}
                  {failure && !summarising ? <SummaryFailureNotice failure={failure} canRetry={Boolean(caps?.summarise) && hasLines} onRetry={() => void summarise()} /> : null}
                  {caps?.summarise ? (
                    <>
                      <Button busy={summarising !== null} disabled={!hasLines} data-testid="summarise" onClick={() => void summarise()}>Summarise</Button>
                      {!hasLines && lines.status === "ready" ? <small class="status"> A summary needs a transcript first.</small> : null}
                    </>
                  ) : null}
                </section>
                <section class="panel" data-panel="actions">
                  <h2>Actions</h2>
                  <Loadable state={actions} label="the actions" isEmpty={(l) => !l.length} empty={<p class="status">No actions.</p>}>
                    {(l) => l.map((a) => {
                      const done = a.status === "completed" || a.status === "done";
                      return (
                        <label key={a.id} class="field inline" style={{ justifyContent: "flex-start" }} data-testid="meeting-action">
                          <input type="checkbox" checked={done} disabled={done}
                            onChange={() => call("db_complete_action", { id: a.id }).then(reloadActions, (e) => showError("Could not complete the action", e))} />
                          {a.text}{a.owner ? <small class="status"> — {a.owner}</small> : null}
                        </label>
                      );
                    })}
                  </Loadable>
                </section>
              </div>
              <Chat meetingId={id} canChat={Boolean(caps?.chat)} />
            </div>
          </>
          );
        }}
      </Loadable>
    </div>
  );
}
