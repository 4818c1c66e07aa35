// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { fakeBackend } from "./fake-backend";
import type { TranscriptionStatus } from "../src/api";
import { toasts } from "../src/components/Toasts";
import { settings } from "../src/stores/settings";
import { engineMode, followEngineSettings, lineRange, startTranscription } from "../src/audio/transcription";
import { TranscriptPanel } from "../src/views/meeting/TranscriptPanel";
import { followTranscriptionsOffPage } from "../src/views/meeting/auto-transcribe";
import { RecordingStore } from "../src/audio/recording-store";
import { EnginesSection } from "../src/views/settings/EnginesSection";
import { TranscriptionSection } from "../src/views/settings/TranscriptionSection";

const line = (id: string, timestamp: number, text: string, edited = false) => ({ id, speakerId: null, text, timestamp, edited });

beforeEach(() => {
  settings.value = { status: "ready", value: { transcriptionEngine: "parakeet", transcriptionMode: "accurate" } };
});
afterEach(cleanup);

describe("starting a transcription", () => {
  it("hands the chosen engine and mode over before the run", async () => {
    const calls: { command: string; args: unknown }[] = [];
    await startTranscription(async (command, args) => { calls.push({ command, args }); return null; }, { transcriptionEngine: "nonsense" }, "m1");
    expect(calls).toEqual([
      { command: "set_engine", args: { engine: "whisper" } },
      { command: "set_mode", args: { mode: "realtime" } },
      { command: "transcription_start", args: { meetingId: "m1", background: true } },
    ]);
    expect([engineMode("accurate"), engineMode("balanced"), engineMode(3)]).toEqual(["accuracy", "balanced", "realtime"]);
  });

  it("hands the settings' engine and mode on as the window loads them and when they change, so the program's own runs use them", async () => {
    const calls: [string, unknown][] = [];
    settings.value = { status: "loading" };
    const off = followEngineSettings(async (command, args) => { calls.push([command, args]); return null; });
    expect(calls).toEqual([]);
    settings.value = { status: "ready", value: { transcriptionEngine: "moonshine", transcriptionMode: "accurate", theme: "a" } };
    await waitFor(() => expect(calls).toEqual([["set_engine", { engine: "moonshine" }], ["set_mode", { mode: "accuracy" }]]));
    // Another setting changes nothing; set_engine's choice stands until the engine or mode does.
    settings.value = { status: "ready", value: { transcriptionEngine: "moonshine", transcriptionMode: "accurate", theme: "b" } };
    await Promise.resolve();
    expect(calls).toHaveLength(2);
    settings.value = { status: "ready", value: { transcriptionEngine: "moonshine", transcriptionMode: "balanced", theme: "b" } };
    await waitFor(() => expect(calls.slice(2)).toEqual([["set_engine", { engine: "moonshine" }], ["set_mode", { mode: "balanced" }]]));
    off();
  });

  it("gives a line the stretch up to the next line that starts later", () => {
    const lines = [line("a", 1000, "x"), line("b", 1000, "y"), line("c", 4000, "z")];
    expect(lineRange(lines, 0)).toEqual({ startMs: 1000, endMs: 4000 });
    expect(lineRange(lines, 2)).toEqual({ startMs: 4000, endMs: 14000 });
    expect(lineRange([line("n", -5, "x")], 0)).toEqual({ startMs: 0, endMs: 10000 });
  });
});

describe("transcript panel", () => {
  // The call answers at once: the page follows the run through its events, holding no request.
  it("runs on auto_start for its meeting, shows progress and live segments, then reloads", async () => {
    const status = (running: boolean) => ({ meetingId: "m1", running, step: running ? "waiting" : null, last: running ? null : { ok: true, error: null, segmentCount: 1, at: 1 } });
    let after = status(false);
    const b = fakeBackend({
      set_engine: () => null,
      set_mode: () => null,
      transcription_start: () => status(true),
      transcription_status: () => after,
    });
    let reloads = 0;
    render(<TranscriptPanel meetingId="m1" lines={{ status: "ready", value: [] }} reload={() => reloads++} names={new Map()} canTranscribe />);
    await waitFor(() => expect(b.listening("transcription:auto_start")).toBe(true));
    b.emit("transcription:auto_start", { meeting_id: "other" });
    b.emit("transcription:auto_start", { meeting_id: "m1" });
    await waitFor(() => expect(b.names()).toContain("transcription_start"));
    expect(b.named("transcription_start").map((c) => c.args)).toEqual([{ meetingId: "m1", autoStart: true, background: true }]);
    expect(b.calls.filter((c) => c.command.startsWith("set_")).map((c) => c.args)).toEqual([{ engine: "parakeet" }, { mode: "accuracy" }]);
    // Answered, the run goes on: the page shows it until the run's end comes.
    await waitFor(() => expect(screen.getByTestId("transcription-progress").textContent).toContain("Starting the transcription"));
    b.emit("transcription:full_progress", { meetingId: "m1", status: "transcribing" });
    await screen.findByText("Transcribing…");
    expect((screen.getByRole("button", { name: "Transcribe" }) as HTMLButtonElement).disabled).toBe(true);
    b.emit("transcription:segment", { id: "s1", meetingId: "m1", speakerId: null, text: "hello there", timestamp: 0, endTimestamp: 900, isFinal: true });
    await screen.findByText("hello there");
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 1 });
    await waitFor(() => expect(reloads).toBe(1));
    await waitFor(() => expect(screen.queryByTestId("transcription-progress")).toBeNull());
    // Another run of the meeting waits behind it (a page pressed meanwhile): it shows once more.
    after = status(true);
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 0 });
    expect((await screen.findByTestId("transcription-progress")).textContent).toContain("Starting the transcription");
  });

  // A tab opened during the program's transcription (a second tab, a duplicated tab) shows the
  // run as the tab that pressed Stop does, and how it ended, in words.
  it("shows a run it did not ask for, with Transcribe disabled, and its failure in plain words", async () => {
    const raw = "Whisper exited non-zero (4):\nBINARY: /root/.local/share/com.quorlen.app/native/whisper/bin/whisper-cli\nCWD: Some(\"/x\")\nPATH: /usr/bin\nSTDOUT: \nSTDERR: error: WAV must be 16 kHz mono";
    let now: TranscriptionStatus = { meetingId: "m1", running: true, step: "transcribing", last: null };
    const b = fakeBackend({ transcription_status: () => now });
    render(<TranscriptPanel meetingId="m1" lines={{ status: "ready", value: [] }} reload={() => {}} names={new Map()} canTranscribe />);
    expect((await screen.findByTestId("transcription-progress")).textContent).toContain("Transcribing…");
    expect((screen.getByRole("button", { name: "Transcribe" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Re-transcribe all" }) as HTMLButtonElement).disabled).toBe(true);
    now = { meetingId: "m1", running: false, step: null, last: { ok: false, error: raw, segmentCount: 0, at: 2 } };
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 0 });
    const error = await screen.findByTestId("transcription-error");
    expect(error.textContent).toMatch(/^The transcription failed: The Whisper speech tool stopped with an error \(exit code 4\)/);
    expect(error.textContent).not.toMatch(/BINARY|CWD|PATH|\/root/);
    expect((screen.getByRole("button", { name: "Transcribe" }) as HTMLButtonElement).disabled).toBe(false);
    expect(b.named("transcription_start")).toHaveLength(0);
  });

  it("shows a failed run in plain words, with where to put it right", async () => {
    const raw = "Whisper exited non-zero (1):\nBINARY: /root/.local/share/com.quorlen.app/native/whisper/bin/whisper-cli\n" +
      "CWD: Some(\"/root/.local/share/com.quorlen.app/native/whisper/bin\")\nPATH: /usr/local/bin:/usr/bin\nSTDOUT: \n" +
      "STDERR: Traceback (most recent call last):\n  File \"x.py\", line 1";
    fakeBackend({ set_engine: () => null, set_mode: () => null, transcription_start: () => Promise.reject(raw) });
    render(<TranscriptPanel meetingId="m1" lines={{ status: "ready", value: [] }} reload={() => {}} names={new Map()} canTranscribe />);
    fireEvent.click(screen.getByText("Transcribe"));
    const error = await screen.findByTestId("transcription-error");
    expect(error.textContent).toMatch(/^The transcription failed: The Whisper speech tool stopped with an error \(exit code 1\)/);
    expect(error.textContent).not.toMatch(/BINARY|CWD|PATH|Traceback|\/root/);
    expect(error.querySelector("a")?.getAttribute("href")).toBe("#/settings/engines");
  });

  // The quit ends the run's tool: the stop's own transcription is owed and runs at the next start,
  // so the panel says it waits for that start, and the notice goes once that run is under way.
  it.each([
    ["the stop's own transcription", true, /runs by itself when Quorlen starts again/],
    ["a transcription asked for by hand", false, /press Transcribe to run it again/],
  ])("says that %s the quit cut short waits for Quorlen, not that it failed", async (_, answersStop, words) => {
    const b = fakeBackend({
      set_engine: () => null, set_mode: () => null,
      transcription_start: () => Promise.reject("Transcription stopped: the program is shutting down"),
    });
    render(<TranscriptPanel meetingId="m1" lines={{ status: "ready", value: [] }} reload={() => {}} names={new Map()} canTranscribe />);
    await waitFor(() => expect(b.listening("transcription:auto_start")).toBe(true));
    if (answersStop) b.emit("transcription:auto_start", { meeting_id: "m1" });
    else fireEvent.click(screen.getByText("Transcribe"));
    expect((await screen.findByTestId("transcription-waiting")).textContent).toMatch(words);
    expect(screen.queryByTestId("transcription-error")).toBeNull();
    b.emit("transcription:full_progress", { meetingId: "m1", status: "converting" });
    await waitFor(() => expect(screen.queryByTestId("transcription-waiting")).toBeNull());
  });

  it("replaces the lines it shows instead of adding a second set: no plain transcription once there are lines", async () => {
    const b = fakeBackend({
      set_engine: () => null, set_mode: () => null, transcription_start: () => null,
      transcription_retranscribe_full: () => Promise.reject("Recording file not found for meeting: m1"),
    });
    render(<TranscriptPanel meetingId="m1" lines={{ status: "ready", value: [line("a", 0, "old", true)] }} reload={() => {}} names={new Map()} canTranscribe />);
    expect(screen.queryByRole("button", { name: "Transcribe" })).toBeNull();
    fireEvent.click(screen.getByLabelText("Keep my edits"));
    // The meeting recorded once more: its transcription re-transcribes, as the checkbox says.
    await waitFor(() => expect(b.listening("transcription:auto_start")).toBe(true));
    b.emit("transcription:auto_start", { meeting_id: "m1" });
    expect((await screen.findByTestId("transcription-error")).textContent).toContain("The recording of this meeting is no longer on this computer");
    expect(b.named("transcription_retranscribe_full").map((c) => c.args)).toEqual([{ meetingId: "m1", preserveEdited: false, autoStart: true, background: true }]);
    expect(b.named("transcription_start")).toHaveLength(0);
    expect(screen.getByText("old")).toBeTruthy();
  });

  it("corrects a line, re-transcribes one and re-transcribes all keeping edits", async () => {
    const b = fakeBackend({
      storage_update_transcript_line: () => null,
      set_engine: () => null,
      set_mode: () => null,
      transcription_retranscribe_chunk: () => "new words",
      transcription_retranscribe_full: () => null,
    });
    const lines = [line("a", 0, "first"), line("b", 2500, "second", true)];
    render(<TranscriptPanel meetingId="m1" lines={{ status: "ready", value: lines }} reload={() => {}} names={new Map()} canTranscribe />);
    expect(screen.getAllByTestId("line-edited").length).toBe(1);
    fireEvent.click(screen.getByText("first"));
    const input = screen.getByLabelText("Line text") as HTMLInputElement;
    fireEvent.input(input, { target: { value: "  " } });
    fireEvent.click(screen.getByText("Save"));
    expect(b.names()).not.toContain("storage_update_transcript_line");
    fireEvent.input(input, { target: { value: "fixed" } });
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(b.calls.find((c) => c.command === "storage_update_transcript_line")?.args).toEqual({ id: "a", text: "fixed", edited: true }));
    fireEvent.click(screen.getAllByText("Re-transcribe line")[0]);
    await waitFor(() => expect(b.calls.find((c) => c.command === "transcription_retranscribe_chunk")?.args).toEqual({ meetingId: "m1", lineId: "a", startMs: 0, endMs: 2500 }));
    fireEvent.click(screen.getByText("Re-transcribe all"));
    await waitFor(() => expect(b.calls.find((c) => c.command === "transcription_retranscribe_full")?.args).toEqual({ meetingId: "m1", preserveEdited: true, background: true }));
  });
});

describe("the transcription after a stop when the meeting is not on the page", () => {
  // The program transcribes the stop itself: a window that does not show the meeting asks for
  // nothing (each such ask held one of the browser's six connections for the whole run).
  it("is asked for only by the meeting's panel; a window showing something else follows its end", async () => {
    const b = fakeBackend({
      set_engine: () => null, set_mode: () => null,
      transcription_start: () => ({ meetingId: "m1", running: true, step: "waiting", last: null }),
      transcription_status: () => ({ meetingId: "m1", running: true, step: "waiting", last: null }),
    });
    const store = new RecordingStore();
    store.replacePartialLines([
      { id: "p1", meetingId: "m1", speakerId: null, text: "live", timestamp: 0, isFinal: false, audioOffset: 0 },
      { id: "p2", meetingId: "m2", speakerId: null, text: "live too", timestamp: 0, isFinal: false, audioOffset: 0 },
    ]);
    const off = await followTranscriptionsOffPage(store);
    const { unmount } = render(<TranscriptPanel meetingId="m1" lines={{ status: "ready", value: [] }} reload={() => {}} names={new Map()} canTranscribe />);
    await waitFor(() => expect(b.listening("transcription:auto_start")).toBe(true));
    b.emit("transcription:auto_start", { meeting_id: "m1" });
    b.emit("transcription:auto_start", { meeting_id: "m2" });
    await waitFor(() => expect(b.named("transcription_start").map((c) => c.args)).toEqual([{ meetingId: "m1", autoStart: true, background: true }]));
    unmount();
    b.emit("transcription:auto_start", { meeting_id: "m1" });
    b.emit("transcription:complete", { meetingId: "m2", segmentCount: 2 });
    await waitFor(() => expect(store.lines.map((l) => l.id)).toEqual(["p1"]));
    expect(b.named("transcription_start")).toHaveLength(1);
    expect(b.names().filter((n) => n.startsWith("transcription_retranscribe"))).toEqual([]);
    off();
  });

  it.each([
    ["failed", "Whisper exited non-zero (4):\nBINARY: /root/x/whisper-cli", "error", /^A stopped recording was not transcribed: The Whisper speech tool stopped/],
    ["was cut short by the quit", "Transcription stopped: the program is shutting down", "info", /transcribed when Quorlen starts again/],
  ])("says in the window that recorded it when its transcription %s", async (_, error, kind, words) => {
    toasts.value = [];
    const b = fakeBackend({ transcription_status: () => ({ meetingId: "m1", running: false, step: null, last: { ok: false, error, segmentCount: 0, at: 1 } }) });
    const store = new RecordingStore();
    store.replacePartialLines([{ id: "p1", meetingId: "m1", speakerId: null, text: "live", timestamp: 0, isFinal: false, audioOffset: 0 }]);
    const off = await followTranscriptionsOffPage(store);
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 0 });
    await waitFor(() => expect(toasts.value).toHaveLength(1));
    expect(toasts.value[0]).toMatchObject({ kind, text: expect.stringMatching(words) });
    expect(toasts.value[0].text).not.toMatch(/BINARY|\/root/);
    off();
  });
});

describe("engines and tools", () => {
  it("tells what each engine lacks and shows the installer's steps", async () => {
    let installed = false;
    const b = fakeBackend({
      engines_get_available: () => [
        { id: "whisper", name: "Whisper", installed: false, error: "Whisper binary not found" },
        { id: "parakeet", name: "Parakeet TDT (NVIDIA)", installed: true, error: null },
      ],
      native_setup_status: () => ({ whisperCli: installed, llamaCli: true, ffmpeg: installed, allPresent: installed }),
      native_setup_install: async () => {
        b.emit("native-setup:progress", { component: "ffmpeg", status: "installing", message: "Downloading FFmpeg…" });
        b.emit("native-setup:progress", { component: "ffmpeg", status: "error", message: "Server returned 404 Not Found" });
        installed = true;
        return null;
      },
    });
    render(<EnginesSection />);
    expect((await screen.findByTestId("engine-whisper")).textContent).toContain("Missing: the whisper-cli tool");
    fireEvent.click(await screen.findByText("Install missing tools"));
    await screen.findByText("Server returned 404 Not Found");
    await screen.findByText("Every tool is installed.");
  });
});

describe("Settings → Transcription choices", () => {
  const engines = [
    { id: "whisper", name: "Whisper", installed: true, error: null },
    { id: "parakeet", name: "Parakeet TDT (NVIDIA)", installed: false, error: "Parakeet model files not found" },
    { id: "moonshine", name: "Moonshine", installed: false, error: "node not found in PATH" },
  ];

  it("offers the engines with their state and saves a choice", async () => {
    settings.value = { status: "ready", value: { transcriptionEngine: "whisper", whisperModel: "base" } };
    const b = fakeBackend({ engines_get_available: () => engines, update_settings: () => null, settings_set_value: () => null });
    render(<TranscriptionSection s={settings.value.status === "ready" ? settings.value.value : {}} />);
    const select = (await screen.findByLabelText("Engine")) as HTMLSelectElement;
    await waitFor(() => expect([...select.options].map((o) => o.textContent)).toEqual([
      "Whisper — installed", "Parakeet TDT (NVIDIA) — missing", "Moonshine — missing",
    ]));
    fireEvent.change(select, { target: { value: "parakeet" } });
    await waitFor(() => expect(b.calls.find((c) => c.command === "update_settings")?.args).toEqual({ settings: { transcriptionEngine: "parakeet" } }));
  });

  it("says what a missing engine lacks and where to get it, and keeps an unknown saved value visible", async () => {
    fakeBackend({ engines_get_available: () => engines });
    render(<TranscriptionSection s={{ transcriptionEngine: "moonshine", whisperModel: "bse" }} />);
    await screen.findByTestId("engine-missing");
    expect(screen.getByTestId("field-transcriptionEngine").textContent).toContain("Missing: Node.js");
    const model = screen.getByLabelText("Whisper model") as HTMLSelectElement;
    expect(model.value).toBe("bse");
    expect(screen.getByTestId("field-whisperModel").textContent).toContain("the base model is used");
  });

  it("shows the settings' own default as the base model, and each size as installed or missing", async () => {
    const sizes = [["tiny", false], ["base", true], ["small", false], ["medium", true], ["large-v3", false]] as const;
    const withSizes = [{ ...engines[0], models: sizes.map(([id, installed]) => ({ id, file: `ggml-${id}.bin`, installed })) }, ...engines.slice(1)];
    fakeBackend({ engines_get_available: () => withSizes });
    const { rerender } = render(<TranscriptionSection s={{ transcriptionEngine: "whisper", whisperModel: "base.en" }} />);
    const model = screen.getByLabelText("Whisper model") as HTMLSelectElement;
    await waitFor(() => expect([...model.options].map((o) => o.textContent)).toEqual([
      "Tiny (fastest, least accurate) — missing", "Base (the default) — installed", "Small — missing", "Medium — installed",
      "Large v3 (slowest, most accurate, many languages) — missing",
    ]));
    expect(model.value).toBe("base");
    expect(screen.getByTestId("field-whisperModel").textContent).not.toContain("unknown");
    expect(screen.getByTestId("field-whisperModel").textContent).toContain("Installed.");
    rerender(<TranscriptionSection s={{ transcriptionEngine: "whisper", whisperModel: "small" }} />);
    expect(screen.getByTestId("field-whisperModel").textContent).toContain("Missing: needs ggml-small.en.bin in the speech models folder; while it is missing the base model is used.");
  });

  it("hands the chosen Whisper model to the runner's own setting as well", async () => {
    const b = fakeBackend({ engines_get_available: () => engines, update_settings: () => null, settings_set_value: () => null });
    render(<TranscriptionSection s={{ transcriptionEngine: "whisper", whisperModel: "base" }} />);
    fireEvent.change(await screen.findByLabelText("Whisper model"), { target: { value: "small" } });
    await waitFor(() => expect(b.calls.find((c) => c.command === "settings_set_value")?.args).toEqual({ key: "transcription.whisperModel", value: "small" }));
    expect(b.calls.find((c) => c.command === "update_settings")?.args).toEqual({ settings: { whisperModel: "small" } });
  });
});
