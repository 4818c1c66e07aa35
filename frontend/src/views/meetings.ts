// Meetings: the list, recording, and one meeting's transcript, speakers, summary, actions,
// chat and Obsidian export.
import { invoke, hostKind } from "../ipc";
import { h, clear, showError, errorText } from "../dom";
import { RECORDING_RUNNING, type RecordingController } from "../audio/capture";
import { commandAvailable, load } from "../capabilities";

interface Meeting { id: string; title: string; createdAt: number; duration: number | null; status: string }
interface Line { id: string; speakerId: string | null; text: string; timestamp: number; isFinal?: boolean }
interface Speaker { id: string; name: string; color: string }
interface Summary { tldr?: string; keyPoints?: unknown; actionItems?: unknown; decisions?: unknown }
interface Action { id: string; text: string; owner?: string | null; status?: string }
interface ChatMessage { role: string; content: string }
interface ObsidianExportResult { notePath: string; conflict: boolean; content: string | null }

function clock(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// One summary item as text; action items come as objects with "action", "owner" and "dueDate".
function itemText(v: unknown): string {
  if (typeof v === "string") return v;
  const o = v as { action?: unknown; text?: unknown; owner?: unknown; dueDate?: unknown } | null;
  const what = o && typeof o === "object" ? (typeof o.action === "string" ? o.action : typeof o.text === "string" ? o.text : null) : null;
  if (what === null) return JSON.stringify(v);
  return what + (typeof o!.owner === "string" && o!.owner ? ` — ${o!.owner}` : "") + (typeof o!.dueDate === "string" && o!.dueDate ? ` (due ${o!.dueDate})` : "");
}

function list(value: unknown): string[] {
  if (Array.isArray(value)) return value.map(itemText);
  if (typeof value === "string") {
    try {
      return list(JSON.parse(value));
    } catch {
      return value ? [value] : [];
    }
  }
  return [];
}

export async function renderMeetings(root: HTMLElement, open: (id: string) => void, rec: RecordingController): Promise<void> {
  clear(root);
  const title = h("input", { type: "text", placeholder: "Meeting title", "data-testid": "meeting-title" });
  const listEl = h("ul", { class: "meetings", "data-testid": "meeting-list" });
  const canRecord = await commandAvailable("audio_start");
  root.append(h("h1", {}, "Meetings"),
    canRecord ? h("form", { onsubmit: async (e) => {
      e.preventDefault();
      if (rec.store.state.isRecording) { showError(root, RECORDING_RUNNING); return; }
      const meeting = { id: crypto.randomUUID(), title: (title as HTMLInputElement).value || "Untitled meeting", createdAt: Date.now(), duration: null, status: "recording", participants: [], description: null, tags: null };
      try {
        await invoke("storage_save_meeting", { meeting });
        await rec.startRecording(meeting.id);
        open(meeting.id);
      } catch (err) { showError(root, err); }
    } }, title, h("button", { type: "submit" }, "Start recording"))
      : h("p", { class: "empty", "data-testid": "recording-unavailable" }, "Recording is not available in this version."),
    listEl);
  try {
    const meetings = await load<Meeting[]>("storage_get_meetings", { limit: 100, offset: 0 }, []);
    for (const m of meetings)
      listEl.append(h("li", {}, h("a", { href: `#meeting/${m.id}`, onclick: (e) => { e.preventDefault(); open(m.id); } }, m.title),
        h("small", {}, ` ${new Date(m.createdAt).toLocaleString()} · ${m.status}`)));
    if (!meetings.length) listEl.append(h("li", { class: "empty" }, "No meetings yet."));
  } catch (e) {
    showError(root, e);
  }
}

export async function renderMeeting(root: HTMLElement, id: string, rec: RecordingController): Promise<void> {
  clear(root);
  let found: Meeting | null;
  try {
    found = await load<Meeting | null>("storage_get_meeting", { id }, null);
  } catch (e) {
    showError(root, e);
    return;
  }
  const meeting = found;
  if (!meeting) {
    root.append(h("h1", {}, "Meeting"), h("p", { class: "empty", "data-testid": "meeting-missing" }, "This meeting no longer exists."));
    return;
  }
  const [canTranscribe, canSummarise, canChat] = await Promise.all(
    ["transcription_start", "llm_summarise_routed", "llm_chat_routed"].map((c) => commandAvailable(c)));
  const section = (name: string) => h("section", { class: "panel", "data-panel": name });
  const transcript = section("transcript");
  const speakers = section("speakers");
  const summary = section("summary");
  const actions = section("actions");
  const chat = section("chat");
  const status = h("div", { class: "status" });

  const recordingBar = h("div", { class: "recording" });
  const drawRecording = () => {
    clear(recordingBar);
    const s = rec.store.state;
    if (s.error) recordingBar.append(h("div", { class: "error", role: "alert" }, s.error));
    if (!s.isRecording) return;
    recordingBar.append(
      h("span", { class: s.isSpeechActive ? "dot live" : "dot" }), ` ${clock(s.elapsedSeconds * 1000)} `,
      h("div", { class: "meter" }, h("div", { class: "level", style: `width:${Math.round(s.micLevel * 100)}%` })),
      s.isPaused ? h("button", { type: "button", onclick: () => rec.resumeRecording() }, "Resume")
        : h("button", { type: "button", onclick: () => rec.pauseRecording() }, "Pause"),
      h("button", { type: "button", onclick: async () => {
        const recorded = rec.meetingId;
        await rec.stopRecording();
        // The stored meeting no longer says it is being recorded.
        if (recorded) {
          try {
            const m = await invoke<Meeting & Record<string, unknown> | null>("storage_get_meeting", { id: recorded });
            if (m && m.status === "recording") await invoke("storage_save_meeting", { meeting: { ...m, status: "completed" } });
          } catch (e) { showError(root, e); }
        }
        await drawTranscript();
      } }, "Stop"));
  };
  const unsub = rec.store.subscribe(() => { drawRecording(); drawPartial(); });
  const meter = () => {
    if (!root.isConnected) { unsub(); return; }
    if (rec.store.state.isRecording) rec.store.state.micLevel = rec.capture.getMicLevel();
    const bar = recordingBar.querySelector<HTMLElement>(".level");
    if (bar) bar.style.width = `${Math.round(rec.store.state.micLevel * 100)}%`;
    requestAnimationFrame(meter);
  };
  requestAnimationFrame(meter);

  const partial = h("div", { class: "partial" });
  const drawPartial = () => {
    clear(partial);
    for (const l of rec.store.lines.filter((x) => !x.isFinal && x.meetingId === id))
      partial.append(h("p", { class: "line partial" }, h("time", {}, clock(l.timestamp)), " ", l.text));
  };

  let speakerNames = new Map<string, string>();
  const drawTranscript = async () => {
    clear(transcript);
    transcript.append(h("h2", {}, "Transcript"));
    try {
      const lines = await load<Line[]>("storage_get_transcript_lines", { meetingId: id }, []);
      for (const l of lines)
        transcript.append(h("p", { class: "line" }, h("time", {}, clock(l.timestamp)), " ",
          l.speakerId ? h("strong", {}, `${speakerNames.get(l.speakerId) ?? l.speakerId}: `) : null, l.text));
      if (!lines.length) transcript.append(h("p", { class: "empty" }, "No transcript yet."));
      transcript.append(partial);
      drawPartial();
      if (canTranscribe) transcript.append(h("button", { type: "button", onclick: async () => {
        try { await invoke("transcription_start", { meetingId: id }); status.textContent = "Transcription started"; } catch (e) { showError(transcript, e); }
      } }, "Transcribe"));
    } catch (e) { showError(transcript, e); }
  };

  const drawSpeakers = async () => {
    clear(speakers);
    speakers.append(h("h2", {}, "Speakers"));
    try {
      const list = await load<Speaker[]>("db_get_speakers", { meetingId: id }, []);
      speakerNames = new Map(list.map((s) => [s.id, s.name]));
      for (const s of list) speakers.append(h("span", { class: "speaker", style: `border-color:${s.color}` }, s.name));
      if (!list.length) speakers.append(h("p", { class: "empty" }, "No speakers yet."));
    } catch (e) { showError(speakers, e); }
  };

  const drawSummary = async () => {
    clear(summary);
    summary.append(h("h2", {}, "Summary"));
    try {
      const s = await load<Summary | null>("storage_get_summary", { meetingId: id }, null);
      if (s) {
        if (s.tldr) summary.append(h("p", {}, s.tldr));
        for (const [label, v] of [["Key points", s.keyPoints], ["Decisions", s.decisions], ["Action items", s.actionItems]] as const) {
          const items = list(v);
          if (items.length) summary.append(h("h3", {}, label), h("ul", {}, ...items.map((i) => h("li", {}, i))));
        }
      } else summary.append(h("p", { class: "empty" }, "No summary yet."));
    } catch (e) { showError(summary, e); }
    if (canSummarise) summary.append(h("button", { type: "button", onclick: async () => {
      status.textContent = "Summarising…";
      try { await invoke("llm_summarise_routed", { meetingId: id }); status.textContent = ""; await drawSummary(); } catch (e) { status.textContent = ""; showError(summary, e); }
    } }, "Summarise"));
  };

  const drawActions = async () => {
    clear(actions);
    actions.append(h("h2", {}, "Actions"));
    try {
      const list = await load<Action[]>("db_get_actions_for_meeting", { meetingId: id }, []);
      for (const a of list)
        actions.append(h("label", { class: "action" },
          h("input", { type: "checkbox", checked: a.status === "completed" || a.status === "done", disabled: a.status === "completed" || a.status === "done",
            onchange: async () => { try { await invoke("db_complete_action", { id: a.id }); await drawActions(); } catch (e) { showError(actions, e); } } }),
          ` ${a.text}`, a.owner ? h("small", {}, ` — ${a.owner}`) : null));
      if (!list.length) actions.append(h("p", { class: "empty" }, "No actions."));
    } catch (e) { showError(actions, e); }
  };

  const drawChat = async () => {
    clear(chat);
    chat.append(h("h2", {}, canChat ? "Ask about this meeting" : "Chat"));
    const log = h("div", { class: "chat-log" });
    let history: ChatMessage[] = [];
    try {
      history = (await load<ChatMessage[]>("db_get_chat_messages", { meetingId: id }, [])).map((m) => ({ role: m.role, content: m.content }));
    } catch (e) { showError(chat, e); }
    const draw = () => {
      clear(log);
      for (const m of history) log.append(h("p", { class: `chat ${m.role}` }, m.content));
      if (!history.length && !canChat) log.append(h("p", { class: "empty" }, "No questions asked."));
    };
    draw();
    if (!canChat) {
      chat.append(log);
      return;
    }
    const input = h("input", { type: "text", placeholder: "Your question" });
    chat.append(log, h("form", { onsubmit: async (e) => {
      e.preventDefault();
      const message = (input as HTMLInputElement).value.trim();
      if (!message) return;
      (input as HTMLInputElement).value = "";
      const before = history;
      history = [...history, { role: "user", content: message }];
      draw();
      try {
        const answer = await invoke<unknown>("llm_chat_routed", { meetingId: id, message, history: before });
        const text = typeof answer === "string" ? answer : (answer as { response?: string; content?: string })?.response ?? (answer as { content?: string })?.content ?? JSON.stringify(answer);
        history = [...history, { role: "assistant", content: text }];
        draw();
      } catch (err) { showError(chat, err); }
    } }, input, h("button", { type: "submit" }, "Ask")));
  };

  const exportButton = h("button", { type: "button", onclick: async () => {
    clear(status);
    status.textContent = "Exporting to Obsidian…";
    try {
      const r = await invoke<ObsidianExportResult>("obsidian_export_meeting", { meetingId: id });
      if (!r.conflict) {
        status.textContent = `Exported to ${r.notePath}`;
        return;
      }
      // A note is already there: nothing was written; the user may replace it with this export.
      status.textContent = `A note already exists at ${r.notePath}. `;
      status.append(h("button", { type: "button", "data-testid": "obsidian-overwrite", onclick: async () => {
        try {
          await invoke("obsidian_overwrite_note", { notePath: r.notePath, content: r.content ?? "" });
          status.textContent = `Exported to ${r.notePath}`;
        } catch (e) { status.textContent = `Export failed: ${errorText(e)}`; }
      } }, "Replace it"));
    } catch (e) { status.textContent = `Export failed: ${errorText(e)}`; }
  } }, "Export to Obsidian");

  const audio = h("div", { class: "audio" });
  if (hostKind() === "desktop" && !rec.store.state.isRecording) {
    invoke<string>("audio_get_file_path", { meetingId: id }).then((url) => {
      // A meeting without a recording answers 404: show no player then.
      if (typeof url === "string" && url) audio.append(h("audio", { controls: true, src: url, onerror: (e) => (e.target as HTMLElement).remove() }));
    }).catch(() => {});
  }

  root.append(h("h1", {}, meeting.title), h("div", { class: "toolbar" }, exportButton, status), recordingBar, audio,
    h("div", { class: "meeting-grid" }, transcript, h("div", {}, speakers, summary, actions), chat));
  drawRecording();
  await drawSpeakers();
  await Promise.all([drawTranscript(), drawSummary(), drawActions(), drawChat()]);
}
