// @vitest-environment happy-dom
// The road of a meeting in the window: the meeting store handed on to the meeting records, the
// automatic summary after a transcription, the record control on every meeting, and the
// Meetings page's one title field.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { programBack, setTransport, type EventHandler } from "../src/ipc";
import { resetCommandAnswers } from "../src/capabilities";
import { settings } from "../src/stores/settings";
import { RecordingStore } from "../src/audio/recording-store";
import type { RecordingController } from "../src/audio/capture";
import { copyToRecords } from "../src/views/meeting/records";
import { MeetingView } from "../src/views/MeetingView";
import { MeetingsView, meetingDate } from "../src/views/MeetingsView";

type Handler = (args: Record<string, any>) => unknown;

function backend(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, any> }[] = [];
  const listeners = new Map<string, Set<EventHandler>>();
  const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ command, args: args as Record<string, any> });
    const h = handlers[command];
    if (!h) throw `Command ${command} not found`;
    return (await h(args as Record<string, any>)) as T;
  };
  setTransport({
    host: "headless",
    invoke,
    async listen(event: string, handler: EventHandler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  });
  return {
    invoke: invoke as (command: string, args?: Record<string, unknown>) => Promise<unknown>,
    named: (command: string) => calls.filter((c) => c.command === command),
    emit: (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload)),
    listening: (event: string) => listeners.get(event)?.size ?? 0,
  };
}

// The two stores of one meeting, as the record commands and the store commands see them.
function stores() {
  const records = { lines: [] as any[], speakers: [] as any[], actions: [] as any[] };
  const store = {
    lines: [{ id: "l1", speakerId: "s1", text: "Hello", timestamp: 0, audioOffset: null, endTimestamp: 2500 }, { id: "l2", speakerId: null, text: "Bye", timestamp: 4000, audioOffset: 5200 }],
    speakers: [{ id: "s1", meetingId: "m1", name: "Ana", color: "#f00" }],
    actions: [{ id: "a2", text: "Send notes", owner: "Ana", dueDate: "Fri", status: "open" }, { id: "a1", text: "Book room", owner: null, status: "completed" }],
  };
  let n = 0;
  const handlers: Record<string, Handler> = {
    list_transcript_lines: () => records.lines,
    list_speakers: () => records.speakers,
    list_actions: () => records.actions,
    storage_get_transcript_lines: () => store.lines,
    db_get_speakers: () => store.speakers,
    db_get_actions_for_meeting: () => store.actions,
    add_transcript_line: async ({ input }) => { await Promise.resolve(); records.lines.push(input); return input; },
    create_speaker: ({ input }) => { records.speakers.push(input); return input; },
    // One action per store item: a linked copy answers as it stands.
    create_action: ({ input }) => {
      const linked = records.actions.find((x) => input.sourceActionId && x.sourceActionId === input.sourceActionId);
      if (linked) return { ...linked, updatedAt: "later" };
      const a = { id: `r${++n}`, ...input, status: "open", createdAt: "now", updatedAt: "now" };
      records.actions.push(a);
      return a;
    },
    update_action: ({ input }) => { const a = records.actions.find((x) => x.id === input.id); a.status = input.status; return a; },
  };
  return { records, store, handlers };
}

const recording = () => ({ store: new RecordingStore(), meetingId: null, capture: { getMicLevel: () => 0 } } as unknown as RecordingController);

beforeEach(() => {
  resetCommandAnswers();
  settings.value = { status: "loading" };
});
afterEach(cleanup);

describe("handing a meeting on to the meeting records", () => {
  it("copies each list one row per command, and never twice, also when asked twice at once", async () => {
    const { records, handlers } = stores();
    const b = backend(handlers);
    const [first] = await Promise.all([copyToRecords(b.invoke, "m1"), copyToRecords(b.invoke, "m1")]);
    expect(first).toEqual({ lines: 2, speakers: 1, actions: 2 });
    expect(records.lines).toEqual([
      // Its own end, not the next line's start; a line without one lasts a second.
      { meetingId: "m1", speakerId: "s1", text: "Hello", startMs: 0, endMs: 2500, confidence: null },
      { meetingId: "m1", speakerId: null, text: "Bye", startMs: 4000, endMs: 5000, confidence: null },
    ]);
    expect(records.speakers).toEqual([{ meetingId: "m1", label: "Ana", name: "Ana", color: "#f00" }]);
    expect(records.actions.map((a) => [a.body, a.assignee, a.dueDate, a.status])).toEqual([
      ["Book room", null, null, "done"], ["Send notes", "Ana", "Fri", "open"],
    ]);
    expect(b.named("add_transcript_line").map((c) => c.args.sourceLineId)).toEqual(["l1", "l2"]);
    expect(await copyToRecords(b.invoke, "m1")).toEqual({ lines: 0, speakers: 0, actions: 0 });
    expect(b.named("add_transcript_line")).toHaveLength(2);
  });

  it("adds the action items a later summary brought, and goes on past a failing row", async () => {
    const { records, store, handlers } = stores();
    const b = backend({ ...handlers, create_speaker: () => { throw "insert_speaker"; } });
    await copyToRecords(b.invoke, "m1");
    store.actions.unshift({ id: "a3", text: "Print it", owner: null, dueDate: null, status: "open" } as any);
    expect((await copyToRecords(b.invoke, "m1")).actions).toBe(1);
    expect(records.actions.map((a) => a.body)).toEqual(["Book room", "Send notes", "Print it"]);
    expect(records.speakers).toEqual([]);
  });

  it("keeps one task per action item whatever the user wrote into it", async () => {
    const { records, handlers } = stores();
    const b = backend(handlers);
    await copyToRecords(b.invoke, "m1");
    records.actions[1].body = "Send the notes by Friday";
    expect((await copyToRecords(b.invoke, "m1")).actions).toBe(0);
    expect(records.actions.map((a) => a.body)).toEqual(["Book room", "Send the notes by Friday"]);
    expect(b.named("update_action")).toHaveLength(1);
  });

  it("copies nothing for a meeting the records do not know", async () => {
    const { handlers } = stores();
    const b = backend({ ...handlers, list_transcript_lines: () => { throw "list_transcript_lines collect"; }, list_speakers: () => { throw "x"; }, list_actions: () => { throw "x"; } });
    expect(await copyToRecords(b.invoke, "m1")).toEqual({ lines: 0, speakers: 0, actions: 0 });
    expect(b.named("storage_get_transcript_lines")).toHaveLength(0);
  });
});

describe("a meeting's page", () => {
  const view = (meeting: Record<string, unknown>, lines: unknown[], extra: Record<string, Handler> = {}) => {
    const { handlers } = stores();
    let summary: unknown = null;
    const b = backend({
      ...handlers,
      list_transcript_lines: () => [{ id: "x" }], list_speakers: () => [{ id: "y" }], list_actions: () => [],
      storage_get_meeting: () => meeting,
      storage_get_transcript_lines: () => lines,
      storage_get_summary: () => summary,
      db_get_speakers: () => [],
      db_get_actions_for_meeting: () => [],
      db_get_chat_messages: () => [],
      diarization_is_available: () => false,
      llm_summarise_routed: () => { summary = { tldr: "Ship it", actionItems: [{ action: "Mail Bo" }] }; return { meetingId: "m1", ...(summary as object) }; },
      create_summary: () => ({}),
      audio_start: () => { throw "invalid args `meetingId` for command `audio_start`: missing"; },
      transcription_start: () => { throw "invalid args"; },
      ...extra,
    });
    render(<MeetingView id="m1" recording={recording()} />);
    return b;
  };

  // Asks a question in the meeting's chat; the request id the view gave it.
  const askInChat = async (b: ReturnType<typeof backend>) => {
    const input = await screen.findByLabelText("Your question");
    fireEvent.input(input, { target: { value: "What next?" } });
    fireEvent.submit(input.closest("form")!);
    await waitFor(() => expect(b.named("llm_chat_routed")).toHaveLength(1));
    return b.named("llm_chat_routed")[0].args.requestId;
  };

  it("chat shows only its own question's tokens, stops its question, and marks an answer cut off", async () => {
    let finish!: (answer: unknown) => void;
    const b = view({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "completed" }, [], {
      llm_chat_routed: () => new Promise((r) => (finish = r)),
      llm_cancel_stream: () => true,
    });
    const id = await askInChat(b);
    expect(typeof id).toBe("string");
    // The graph chat streams on the same event at the same time.
    b.emit("llm:chat_progress", { token: "Clusters: ", done: false, requestId: "graph-chat" });
    b.emit("llm:chat_progress", { token: "Ship ", done: false, requestId: id });
    b.emit("llm:chat_progress", { token: "untagged", done: false });
    b.emit("llm:chat_progress", { token: "in May", done: false, requestId: id });
    await waitFor(() => expect(screen.getByTestId("chat-live").textContent).toBe("Ship in May"));
    // The prompt was fitted again after the first words: the answer starts over.
    b.emit("llm:chat_progress", { token: "", done: false, restart: true, requestId: "graph-chat" });
    await waitFor(() => expect(screen.getByTestId("chat-live").textContent).toBe("Ship in May"));
    b.emit("llm:chat_progress", { token: "", done: false, restart: true, requestId: id });
    b.emit("llm:chat_progress", { token: "Ship in June", done: false, requestId: id });
    await waitFor(() => expect(screen.getByTestId("chat-live").textContent).toBe("Ship in June"));

    fireEvent.click(screen.getByTestId("chat-stop"));
    expect(b.named("llm_cancel_stream").map((c) => c.args)).toEqual([{ requestId: id }]);
    const note = "[Answer stopped before the end.]";
    finish({ response: `Ship in June\n\n${note}`, summaryUpdate: null, cutOff: note });
    expect((await screen.findByTestId("chat-cut-off")).textContent).toContain(note);
  });

  it("says that a question waits while the model's server is busy, until its first token", async () => {
    const b = view({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "completed" }, [], {
      llm_chat_routed: () => new Promise(() => undefined),
      llm_cancel_stream: () => true,
    });
    const id = await askInChat(b);
    b.emit("llm:chat_progress", { token: "", done: false, waiting: true, requestId: "graph-chat" });
    await Promise.resolve();
    expect(screen.queryByTestId("chat-waiting")).toBeNull();
    b.emit("llm:chat_progress", { token: "", done: false, waiting: true, requestId: id });
    expect((await screen.findByTestId("chat-waiting")).textContent).toContain("busy with another request");
    expect(screen.getByTestId("chat-stop")).toBeTruthy();
    b.emit("llm:chat_progress", { token: "Ship", done: false, requestId: id });
    await waitFor(() => expect(screen.getByTestId("chat-live").textContent).toBe("Ship"));
    expect(screen.queryByTestId("chat-waiting")).toBeNull();
  });

  it("takes a question the model did not answer out of the log and gives it back to be asked again", async () => {
    view({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "completed" }, [], {
      llm_chat_routed: () => { throw "Provider returned 503 Service Unavailable on streaming request: no slot available"; },
    });
    const input = (await screen.findByLabelText("Your question")) as HTMLInputElement;
    fireEvent.input(input, { target: { value: "What next?" } });
    fireEvent.submit(input.closest("form")!);
    await waitFor(() => expect(input.value).toBe("What next?"));
    expect(document.querySelectorAll(".chat.user")).toHaveLength(0);
    expect(screen.getByText("No questions asked.")).toBeTruthy();
  });

  it("shows the program's automatic summary after a transcription, and makes none of its own", async () => {
    settings.value = { status: "ready", value: { autoSummarise: true, autoDiarize: true } };
    let made: unknown = null;
    const b = view({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "completed" }, [{ id: "l", speakerId: null, text: "hi", timestamp: 0 }], {
      storage_get_summary: () => made,
    });
    await screen.findByTestId("summarise");
    // The meeting page and its transcript panel follow the end of a transcription (the speakers follow the program's run).
    await waitFor(() => expect(b.listening("transcription:complete")).toBe(2));
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 1 });
    b.emit("llm:summary-status", { meetingId: "m1", state: "running", automatic: true, at: Date.now() });
    expect((await screen.findByTestId("summary-progress")).textContent).toContain("Summarising the meeting automatically");
    expect((screen.getByTestId("summarise") as HTMLButtonElement).disabled).toBe(true);
    made = { tldr: "Made by the program", keyPoints: [], actionItems: [], decisions: [], createdAt: Date.now() };
    b.emit("llm:summary-status", { meetingId: "m1", state: "done", automatic: true, at: Date.now() });
    expect((await screen.findByTestId("summary-tldr")).textContent).toContain("Made by the program");
    await waitFor(() => expect(screen.queryByTestId("summary-progress")).toBeNull());
    expect(b.named("llm_summarise_routed").filter((c) => c.args.meetingId)).toHaveLength(0);
    // The program copies the summary on to the records; the page makes no second copy.
    expect(b.named("create_summary")).toHaveLength(0);
  });

  it.each([
    ["the setting is off", { autoSummarise: false }, 3],
    ["the transcription found nothing", { autoSummarise: true }, 0],
  ])("does not summarise by itself when %s", async (_, values, segmentCount) => {
    settings.value = { status: "ready", value: values };
    const b = view({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "completed" }, [{ id: "l", speakerId: null, text: "hi", timestamp: 0 }]);
    await screen.findByTestId("summarise");
    await waitFor(() => expect(b.listening("transcription:complete")).toBe(2));
    b.emit("transcription:complete", { meetingId: "m1", segmentCount });
    // The transcript read again after the event, later than a summary would have been asked for.
    await waitFor(() => expect(b.named("storage_get_transcript_lines")).toHaveLength(2));
    expect(b.named("llm_summarise_routed").filter((c) => c.args.meetingId)).toHaveLength(0);
  });

  it("ends a transcription when its command answers, also when its progress events come after the answer", async () => {
    let lines: unknown[] = [];
    let answer!: () => void;
    const b = view({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "completed" }, [], {
      storage_get_transcript_lines: () => lines,
      set_engine: () => null,
      set_mode: () => null,
      transcription_start: () => new Promise<null>((r) => (answer = () => r(null))),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Transcribe" }));
    await waitFor(() => expect(b.named("transcription_start")).toHaveLength(1));
    expect(screen.getByTestId("transcription-progress").textContent).toContain("Starting the transcription");
    // The command's answer overtakes the events the run sent before it.
    answer();
    await waitFor(() => expect(screen.queryByTestId("transcription-progress")).toBeNull());
    lines = [{ id: "l1", speakerId: null, text: "hello there", timestamp: 0 }];
    b.emit("transcription:full_progress", { meetingId: "m1", status: "transcribing" });
    b.emit("transcription:segment", { id: "s1", meetingId: "m1", text: "hello there", timestamp: 0 });
    b.emit("transcription:full_progress", { meetingId: "m1", status: "saving" });
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 1 });
    // The stored line, read again after the last event, shows.
    await screen.findByTestId("transcript-line");
    expect(screen.queryByTestId("transcription-progress")).toBeNull();
    expect(screen.getAllByText("hello there")).toHaveLength(1);
    expect((screen.getByRole("button", { name: "Re-transcribe all" }) as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByRole("button", { name: "Re-transcribe line" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("closes a recording its window lost, says so and offers its transcription", async () => {
    let meeting = { id: "m1", title: "Sync", createdAt: 1, duration: null, status: "recording" };
    let lines: unknown[] = [];
    const b = view(meeting, [], {
      storage_get_meeting: () => meeting,
      storage_get_transcript_lines: () => lines,
      audio_recover_interrupted: () => { meeting = { ...meeting, status: "interrupted" }; return { recovered: true, status: "interrupted" }; },
      storage_save_meeting: ({ meeting: m }) => { meeting = m; return null; },
      set_engine: () => null,
      set_mode: () => null,
      transcription_start: () => null,
    });
    const notice = await screen.findByTestId("recording-interrupted");
    expect(notice.textContent).toContain("cut off before it was stopped");
    expect(b.named("audio_recover_interrupted")).toEqual([{ command: "audio_recover_interrupted", args: { meetingId: "m1", recordedHere: false } }]);
    fireEvent.click(screen.getByTestId("transcribe-interrupted"));
    await waitFor(() => expect(b.named("transcription_start")).toHaveLength(1));
    lines = [{ id: "l1", speakerId: null, text: "hello", timestamp: 0 }];
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 1 });
    await waitFor(() => expect(screen.queryByTestId("recording-interrupted")).toBeNull());
    expect(meeting.status).toBe("completed");
  });

  // Only the tab that started the recording (reloaded since) says nothing records it any more;
  // a page of another tab finds it recorded elsewhere and leaves it so.
  it.each([
    ["the tab that started it, reloaded", "m1", true, { recovered: true, status: "interrupted" }, false],
    ["another tab", null, false, { recovered: false, status: "recording" }, true],
  ])("asks the program to close a recording it still writes only from %s", async (_, marked, recordedHere, answer, elsewhere) => {
    if (marked) sessionStorage.setItem("quorlen.recordingHere", marked);
    else sessionStorage.removeItem("quorlen.recordingHere");
    const b = view({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "recording" }, [], {
      audio_recover_interrupted: () => answer,
    });
    await waitFor(() => expect(b.named("audio_recover_interrupted").map((c) => c.args)).toEqual([{ meetingId: "m1", recordedHere }]));
    if (elsewhere) expect((await screen.findByTestId("recording-elsewhere")).textContent).toContain("being recorded in another window");
    else await waitFor(() => expect(sessionStorage.getItem("quorlen.recordingHere")).toBeNull());
    sessionStorage.removeItem("quorlen.recordingHere");
  });

  it("says at once in a reloaded recording tab that the reload cut its recording, while the program closes it", async () => {
    sessionStorage.setItem("quorlen.recordingHere", "m1");
    let answer!: (v: unknown) => void;
    view({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "recording" }, [], {
      audio_recover_interrupted: () => new Promise((r) => (answer = r)),
    });
    expect((await screen.findByTestId("recording-cut-by-reload")).textContent).toContain("The reload of this tab cut off its recording");
    answer({ recovered: true, status: "interrupted" });
    await waitFor(() => expect(screen.queryByTestId("recording-cut-by-reload")).toBeNull());
    sessionStorage.removeItem("quorlen.recordingHere");
  });

  // Another page records the meeting this page shows: the notice goes as soon as that page's
  // Stop is stored, and a meeting that another page starts recording while this one shows it is
  // live, not a lost recording to close.
  it("follows what another page does to the meeting it shows", async () => {
    sessionStorage.removeItem("quorlen.recordingHere");
    let meeting = { id: "m1", title: "Sync", createdAt: 1, duration: null, status: "recording" };
    const b = view(meeting, [], {
      storage_get_meeting: () => meeting,
      audio_recover_interrupted: () => ({ recovered: false, status: "recording" }),
    });
    await screen.findByTestId("recording-elsewhere");
    // The page reads the meeting again after the program's answer.
    await waitFor(() => expect(b.named("storage_get_meeting")).toHaveLength(2));
    meeting = { ...meeting, status: "completed" };
    b.emit("meetings:changed", { meetingId: "m1" });
    await waitFor(() => expect(screen.queryByTestId("recording-elsewhere")).toBeNull());

    meeting = null as unknown as typeof meeting;
    b.emit("meetings:changed", { meetingId: "m1" });
    expect(await screen.findByTestId("meeting-missing")).toBeTruthy();
  });

  it("takes a recording another page starts while this one shows the meeting for a live one, never a lost one", async () => {
    sessionStorage.removeItem("quorlen.recordingHere");
    let meeting = { id: "m1", title: "Sync", createdAt: 1, duration: null, status: "idle" };
    const b = view(meeting, [], {
      storage_get_meeting: () => meeting,
      audio_recover_interrupted: () => ({ recovered: true, status: "idle" }),
    });
    await screen.findByTestId("meeting-view");
    // The other page stored "recording" and its start is still on the way to the program.
    meeting = { ...meeting, status: "recording" };
    b.emit("meetings:changed", { meetingId: "m1" });
    await screen.findByTestId("recording-elsewhere");
    // Drawn once more after that, so the effects of the drawing before have run.
    meeting = { ...meeting, status: "completed" };
    b.emit("meetings:changed", { meetingId: "m1" });
    await waitFor(() => expect(screen.queryByTestId("recording-elsewhere")).toBeNull());
    expect(b.named("audio_recover_interrupted")).toEqual([]);
  });

  it("leaves alone the recording this window makes", async () => {
    const rec = recording();
    rec.store.set({ isRecording: true });
    (rec as any).meetingId = "m1";
    const { handlers } = stores();
    const b = backend({
      ...handlers,
      storage_get_meeting: () => ({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "recording" }),
      storage_get_summary: () => null, db_get_chat_messages: () => [], diarization_is_available: () => false,
      storage_get_transcript_lines: () => [],
    });
    render(<MeetingView id="m1" recording={rec} />);
    await screen.findByTestId("recording-bar");
    await waitFor(() => expect(b.named("storage_get_transcript_lines").length).toBeGreaterThan(0));
    expect(b.named("audio_recover_interrupted")).toHaveLength(0);
    expect(screen.queryByTestId("recording-interrupted")).toBeNull();

    // Stopped here, while the meeting read before still says "recording": the stop's own work goes
    // on, and the page does not take it for a lost recording (a later reload of the lines proves
    // the page has rendered the stop).
    rec.store.set({ isRecording: false });
    await waitFor(() => expect(screen.queryByTestId("recording-bar")).toBeNull());
    const reads = b.named("storage_get_transcript_lines").length;
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 0 });
    await waitFor(() => expect(b.named("storage_get_transcript_lines").length).toBeGreaterThan(reads));
    expect(b.named("audio_recover_interrupted")).toHaveLength(0);
  });

  it("says a deleted meeting is gone, with the way back, and never makes it again", async () => {
    // The store's row went with the delete; the records keep theirs, marked, for paired devices.
    const b = view(null as unknown as Record<string, unknown>, [], {
      get_meeting: () => ({ id: "m1", title: "Sync", startedAt: null, endedAt: null, durationMs: null, status: "completed",
        createdAt: "2026-12-01T10:00:00Z", deletedAt: "2026-12-02T10:00:00Z" }),
      storage_save_meeting: () => null,
    });
    const gone = await screen.findByTestId("meeting-missing");
    expect(gone.textContent).toContain("no longer exists");
    expect(gone.querySelector('a[href="#/meetings"]')).toBeTruthy();
    expect(screen.queryByTestId("start-recording")).toBeNull();
    expect(screen.queryByTestId("meeting-view")).toBeNull();
    expect(b.named("storage_save_meeting")).toHaveLength(0);
  });

  it("keeps the meeting shown while the program is not running, and shows the lines its run stored once it is back", async () => {
    const meeting = { id: "m1", title: "Sync", createdAt: 1, duration: 30, status: "completed", participants: [] };
    const unreachable = "Could not reach the back end: TypeError: Failed to fetch";
    let up = true;
    let lines: unknown[] = [];
    const b = view(meeting, [], {
      storage_get_meeting: () => { if (!up) throw unreachable; return meeting; },
      storage_get_transcript_lines: () => { if (!up) throw unreachable; return lines; },
    });
    await screen.findByText("No transcript yet.");
    await waitFor(() => expect(b.listening("transcription:complete")).toBe(2));
    // The program quit: what the page reads now fails, and the page keeps what it showed.
    up = false;
    const reads = b.named("storage_get_transcript_lines").length;
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 0 });
    await waitFor(() => expect(b.named("storage_get_transcript_lines").length).toBeGreaterThan(reads));
    await Promise.resolve();
    expect(screen.queryByTestId("load-error")).toBeNull();
    expect(screen.getByTestId("meeting-view").querySelector("h1")?.textContent).toBe("Sync");
    // Started again, the program finished the owed transcription before this page heard from it.
    up = true;
    lines = [{ id: "l1", speakerId: null, text: "spoken words 1", timestamp: 0 }];
    programBack();
    expect((await screen.findByTestId("transcript-line")).textContent).toContain("spoken words 1");
  });

  it("gives a meeting made in a note the record control, and says why the audio actions wait", async () => {
    const b = view({ id: "m1", title: "Planning", createdAt: 1, duration: null, status: "idle" }, [], {
      audio_start: () => { throw "invalid args `meetingId` for command `audio_start`: missing"; },
      transcription_start: () => { throw "invalid args `meetingId`"; },
    });
    expect(await screen.findByTestId("start-recording")).toBeTruthy();
    expect(await screen.findByTestId("transcript-needs-audio")).toBeTruthy();
    expect(screen.getByTestId("speakers-need-audio")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Transcribe" })).toBeNull();
    expect(screen.queryByTestId("identify-speakers")).toBeNull();
    expect((screen.getByTestId("summarise") as HTMLButtonElement).disabled).toBe(true);
    expect(b.named("audio_get_file_path")).toHaveLength(0);
  });

  it("asks before recording a meeting that has a recording again, and records only when told to", async () => {
    const rec = recording();
    const started: string[] = [];
    (rec as any).startRecording = async (id: string) => { started.push(id); };
    const { handlers } = stores();
    const b = backend({
      ...handlers,
      storage_get_meeting: () => ({ id: "m1", title: "Sync", createdAt: 1, duration: 30, status: "completed", participants: [] }),
      storage_get_summary: () => null, db_get_chat_messages: () => [], diarization_is_available: () => false,
      audio_start: () => { throw "invalid args `meetingId` for command `audio_start`: missing"; },
      storage_save_meeting: () => null,
    });
    render(<MeetingView id="m1" recording={rec} />);
    fireEvent.click(await screen.findByTestId("start-recording"));
    const dialog = await screen.findByTestId("record-again-dialog");
    expect(dialog.textContent).toContain("already has a recording");
    fireEvent.click(screen.getByRole("button", { name: "Keep the recording" }));
    await waitFor(() => expect(screen.queryByTestId("record-again")).toBeNull());
    expect(started).toEqual([]);
    expect(b.named("storage_save_meeting")).toHaveLength(0);

    fireEvent.click(screen.getByTestId("start-recording"));
    fireEvent.click(await screen.findByTestId("record-again"));
    await waitFor(() => expect(started).toEqual(["m1"]));
    expect(b.named("storage_save_meeting")[0].args.meeting.status).toBe("recording");
  });

  it("records again on the meeting as it is stored, not on the page's older copy of it", async () => {
    const rec = recording();
    const started: string[] = [];
    (rec as any).startRecording = async (id: string) => { started.push(id); };
    let stored: Record<string, unknown> = { id: "m1", title: "Sync", createdAt: 1, duration: 30, status: "completed", participants: [], description: null, tags: null };
    const { handlers } = stores();
    const b = backend({
      ...handlers,
      storage_get_meeting: () => stored,
      storage_get_summary: () => null, db_get_chat_messages: () => [], diarization_is_available: () => false,
      audio_start: () => { throw "invalid args `meetingId` for command `audio_start`: missing"; },
      storage_save_meeting: ({ meeting }) => { stored = meeting; return null; },
    });
    render(<MeetingView id="m1" recording={rec} />);
    await screen.findByTestId("start-recording");
    // Named since the page read the meeting (by the speaker step, or on a paired device).
    const named = { ...stored, participants: [{ id: "p1", name: "Ann", color: "#112233" }], description: "The budget" };
    stored = named;
    fireEvent.click(screen.getByTestId("start-recording"));
    fireEvent.click(await screen.findByTestId("record-again"));
    await waitFor(() => expect(started).toEqual(["m1"]));
    expect(b.named("storage_save_meeting").map((c) => c.args.meeting)).toEqual([{ ...named, status: "recording" }]);
  });

  it("keeps the keyboard on the recording: Stop once this meeting records, then the start button that takes its place", async () => {
    // "Record now" started the recording, then opened this page: the pressed button went away.
    const rec = recording();
    (rec as any).meetingId = "m1";
    rec.store.set({ isRecording: true });
    (rec as any).stopRecording = async () => rec.store.set({ isRecording: false });
    const { handlers } = stores();
    backend({
      ...handlers,
      storage_get_meeting: () => ({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "recording", participants: [] }),
      storage_get_summary: () => null, db_get_chat_messages: () => [], diarization_is_available: () => false,
      audio_start: () => { throw "invalid args `meetingId` for command `audio_start`: missing"; },
      storage_save_meeting: () => null,
    });
    (document.activeElement as HTMLElement | null)?.blur();
    render(<MeetingView id="m1" recording={rec} />);
    const stop = await screen.findByTestId("stop-recording");
    await waitFor(() => expect(document.activeElement).toBe(stop));
    fireEvent.click(stop);
    const start = await screen.findByTestId("start-recording");
    await waitFor(() => expect(document.activeElement).toBe(start));
  });
});

describe("the meetings page", () => {
  it("has one title field that records now or adds the meeting to a note, and disables recording at once", async () => {
    let opened!: () => void;
    const rec = recording();
    (rec as any).startRecording = () => { rec.store.set({ isStarting: true }); return new Promise<void>((r) => (opened = () => { rec.store.set({ isStarting: false, isRecording: true }); r(); })); };
    const b = backend({
      storage_get_meetings: () => [{ id: "old", title: "Old", createdAt: Date.UTC(2026, 0, 5, 9, 7, 42), duration: null, status: "completed" }],
      nc_search_notes_for_linking: () => [{ id: "n1", title: "Team" }],
      audio_start: () => { throw "invalid args `meetingId` for command `audio_start`: missing"; },
      list_canvas_positions: () => [],
      create_meeting: ({ input, noteId }) => ({ id: "m9", title: input.title, noteId }),
      storage_save_meeting: () => null,
      storage_get_meeting: () => ({ id: "m9", title: "Review", createdAt: 1, duration: null, status: "idle", participants: [] }),
    });
    render(<MeetingsView recording={rec} />);
    expect(screen.getAllByLabelText("Meeting title")).toHaveLength(1);
    fireEvent.input(screen.getByLabelText("Meeting title"), { target: { value: "Review" } });
    const record = await screen.findByTestId("record-now");
    expect(screen.getByTestId("create-meeting").textContent).toBe("Add to a note");
    fireEvent.click(record);
    await waitFor(() => expect((screen.getByTestId("record-now") as HTMLButtonElement).disabled).toBe(true));
    expect(await screen.findByTestId("recording-starting")).toBeTruthy();
    expect(b.named("create_meeting")[0].args.noteId).toBe("n1");
    await waitFor(() => expect(b.named("storage_save_meeting").at(-1)?.args.meeting.status).toBe("recording"));
    opened();
    await waitFor(() => expect(screen.queryByTestId("recording-starting")).toBeNull());
    expect(screen.getByTestId("meeting-list").textContent).toContain(meetingDate(Date.UTC(2026, 0, 5, 9, 7, 42)));
    expect(screen.getByTestId("meeting-list").textContent).toContain("Done");
    expect(screen.getByTestId("meeting-list").textContent).not.toContain("completed");
  });

  it.each([["completed", false], ["recording", true]])("deletes a %s meeting after saying what goes and what stays", async (status, recorded) => {
    let meetings = [{ id: "m5", title: "Take 5", createdAt: 1, duration: null, status }];
    const b = backend({
      storage_get_meetings: () => meetings,
      // As stored now: another window may record it though this list was read before.
      storage_get_meeting: () => meetings[0] ?? null,
      nc_search_notes_for_linking: () => [],
      audio_start: () => { throw "invalid args"; },
      storage_delete_meeting: () => { meetings = []; return null; },
    });
    render(<MeetingsView recording={recording()} />);
    fireEvent.click(await screen.findByRole("button", { name: "Delete Take 5" }));
    const dialog = await screen.findByTestId("delete-meeting-dialog");
    expect(dialog.textContent).toContain("“Take 5”, its recording, transcript, speakers, summary and what the memory kept of it will be deleted");
    expect(dialog.textContent).toContain("Tasks made from its action items stay on the board");
    if (recorded) expect((await screen.findByTestId("delete-while-recording")).textContent).toContain("Deleting it ends that recording");
    else {
      await waitFor(() => expect(b.named("storage_get_meeting")).toHaveLength(1));
      expect(screen.queryByTestId("delete-while-recording")).toBeNull();
    }
    fireEvent.click(screen.getByTestId("confirm-delete"));
    await waitFor(() => expect(screen.queryByTestId("meetings-empty")).not.toBeNull());
    expect(b.named("storage_delete_meeting").map((c) => c.args)).toEqual([{ id: "m5" }]);
  });

  it("lists a meeting another page records, stops or deletes as the program tells of it", async () => {
    let meetings = [{ id: "m1", title: "Standing", createdAt: 1, duration: null, status: "completed" }];
    const b = backend({
      storage_get_meetings: () => meetings,
      nc_search_notes_for_linking: () => [],
      audio_start: () => { throw "invalid args"; },
    });
    render(<MeetingsView recording={recording()} />);
    const list = await screen.findByTestId("meeting-list");
    meetings = [{ id: "m2", title: "From the other tab", createdAt: 2, duration: null, status: "recording" }, ...meetings];
    b.emit("meetings:changed", { meetingId: "m2" });
    await waitFor(() => expect(list.textContent).toContain("From the other tab · "));
    expect(list.textContent).toContain("Recording");
    meetings = [{ ...meetings[0], status: "completed" }, meetings[1]];
    b.emit("meetings:changed", { meetingId: "m2" });
    await waitFor(() => expect(list.textContent).not.toContain("Recording"));
    meetings = [];
    b.emit("meetings:changed", { meetingId: null });
    expect(await screen.findByTestId("meetings-empty")).toBeTruthy();
  });

  it.each([["en-GB"], ["de-DE"], ["en-US"]])("writes dates to the minute in %s", (locale) => {
    const when = new Date(2026, 2, 4, 9, 5, 42).getTime();
    const text = meetingDate(when, locale);
    expect(text).not.toMatch(/42/);
    expect(text).toMatch(/0?9[:.]05|9:05/);
  });
});
