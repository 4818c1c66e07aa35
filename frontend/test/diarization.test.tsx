// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { fakeBackend } from "./fake-backend";
import type { LoadState } from "../src/components/Loadable";
import type { Speaker, TranscriptLineRecord } from "../src/api";
import { SpeakersPanel } from "../src/views/meeting/SpeakersPanel";
import { VoiceSection, rememberIsOn } from "../src/views/settings/VoiceSection";
import { settings } from "../src/stores/settings";

const ready = <T,>(value: T): LoadState<T> => ({ status: "ready", value });
const lines: TranscriptLineRecord[] = [
  { id: "l1", speakerId: "auto-1", text: "We agreed on the budget.", timestamp: 0 },
  { id: "l2", speakerId: "auto-2", text: "The schedule moves.", timestamp: 4000 },
];

afterEach(() => {
  cleanup();
  settings.value = { status: "loading" };
});

describe("speakers panel", () => {
  it("explains what is missing when speakers cannot be told apart", async () => {
    fakeBackend({ diarization_is_available: () => false });
    render(<SpeakersPanel meetingId="m" speakers={ready<Speaker[]>([])} lines={ready(lines)} reload={() => {}} />);
    expect((await screen.findByTestId("diarization-hint")).textContent).toContain("SETUP.md");
    expect((screen.getByTestId("identify-speakers") as HTMLButtonElement).disabled).toBe(true);
  });

  it("identifies, offers suggested names and confirms with the assigned speakers' ids", async () => {
    const b = fakeBackend({ diarization_is_available: () => true, diarization_run: () => null, diarization_confirm: () => ({ success: true, updated: 2 }) });
    let reloaded = 0;
    render(<SpeakersPanel meetingId="m" speakers={ready<Speaker[]>([])} lines={ready(lines)} reload={() => reloaded++} />);
    await waitFor(() => expect((screen.getByTestId("identify-speakers") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("identify-speakers"));
    await waitFor(() => expect(b.calls.some((c) => c.command === "diarization_run")).toBe(true));
    b.emit("diarization:complete", { meetingId: "other", clusters: [] });
    b.emit("diarization:complete", {
      meetingId: "m",
      clusters: [
        { label: "S0", sampleLines: ["We agreed on the budget."], lineIds: ["l1"], totalLines: 1, suggestedName: "Alice" },
        { label: "S1", sampleLines: ["The schedule moves."], lineIds: ["l2"], totalLines: 1 },
      ],
    });
    const inputs = (await screen.findAllByTestId("speaker-name-input")) as HTMLInputElement[];
    expect(inputs.map((i) => i.value)).toEqual(["Alice", ""]);
    fireEvent.input(inputs[1], { target: { value: "Bob" } });
    fireEvent.click(screen.getByTestId("confirm-speakers"));
    await waitFor(() => expect(b.calls.some((c) => c.command === "diarization_confirm")).toBe(true));
    expect(b.calls.find((c) => c.command === "diarization_confirm")!.args).toEqual({
      meetingId: "m",
      assignments: [
        { label: "S0", newName: "Alice", participantId: "auto-1" },
        { label: "S1", newName: "Bob", participantId: "auto-2" },
      ],
    });
    await waitFor(() => expect(screen.queryByTestId("speaker-clusters")).toBeNull());
    expect(reloaded).toBeGreaterThan(0);
  });

  it("offers a voice found again the name its lines had, never an automatic label nor a name twice", async () => {
    const b = fakeBackend({ diarization_is_available: () => true, diarization_run: () => null });
    const before: TranscriptLineRecord[] = [
      { id: "l1", speakerId: "a", text: "one", timestamp: 0 }, { id: "l2", speakerId: "b", text: "two", timestamp: 1000 },
      { id: "l3", speakerId: "a", text: "three", timestamp: 2000 }, { id: "l4", speakerId: "c", text: "four", timestamp: 3000 },
    ];
    const speakers: Speaker[] = [
      { id: "a", name: "Ana", color: "#f00" }, { id: "b", name: "Bo", color: "#0f0" },
      { id: "c", name: "Speaker 3", color: "#00f" },
    ];
    render(<SpeakersPanel meetingId="m" speakers={ready(speakers)} lines={ready(before)} reload={() => {}} />);
    await waitFor(() => expect((screen.getByTestId("identify-speakers") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("identify-speakers"));
    await waitFor(() => expect(b.named("diarization_run")).toHaveLength(1));
    b.emit("diarization:complete", {
      meetingId: "m",
      clusters: [
        { label: "S0", sampleLines: [], lineIds: ["l2"], totalLines: 1, suggestedName: "Bo" },
        { label: "S1", sampleLines: [], lineIds: ["l1", "l2", "l3"], totalLines: 3 },
        { label: "S2", sampleLines: [], lineIds: ["l4"], totalLines: 1 },
        { label: "S3", sampleLines: [], lineIds: ["l3"], totalLines: 1 },
      ],
    });
    const inputs = (await screen.findAllByTestId("speaker-name-input")) as HTMLInputElement[];
    expect(inputs.map((i) => i.value)).toEqual(["Bo", "Ana", "", ""]);
  });

  it("starts no run of its own after a transcription, and shows the program's run and its outcome", async () => {
    settings.value = { status: "ready", value: { autoDiarize: true } };
    const b = fakeBackend({ diarization_is_available: () => true, diarization_run: () => null });
    render(<SpeakersPanel meetingId="m" speakers={ready<Speaker[]>([])} lines={ready(lines)} reload={() => {}} />);
    await waitFor(() => expect((screen.getByTestId("identify-speakers") as HTMLButtonElement).disabled).toBe(false));
    b.emit("transcription:complete", { meetingId: "m", segmentCount: 2 });
    b.emit("diarization:started", { meetingId: "other" });
    b.emit("diarization:started", { meetingId: "m" });
    await waitFor(() => expect((screen.getByTestId("identify-speakers") as HTMLButtonElement).disabled).toBe(true));
    expect(screen.getByRole("progressbar", { name: "Identifying speakers" })).toBeTruthy();
    b.emit("diarization:complete", { meetingId: "m", clusters: [{ label: "S0", sampleLines: [], lineIds: ["l1"], totalLines: 1 }] });
    await screen.findByTestId("speaker-cluster");
    expect(b.named("diarization_run")).toHaveLength(0);
  });

  it("shows a failed run", async () => {
    const b = fakeBackend({ diarization_is_available: () => true, diarization_run: () => null });
    render(<SpeakersPanel meetingId="m" speakers={ready<Speaker[]>([])} lines={ready(lines)} reload={() => {}} />);
    await waitFor(() => expect((screen.getByTestId("identify-speakers") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("identify-speakers"));
    b.emit("diarization:error", { meetingId: "m", error: "Embedding model not found" });
    expect((await screen.findByTestId("diarization-error")).textContent).toContain("Embedding model not found");
    // A recording that is gone is said in words, without the program's paths.
    b.emit("diarization:error", { meetingId: "m", error: "Recording file not found: /home/ann/.local/share/com.quorlen.app/recordings/m.webm" });
    await waitFor(() => expect(screen.getByTestId("diarization-error").textContent).toContain("no longer on this computer"));
    expect(screen.getByTestId("diarization-error").textContent).not.toMatch(/\/home|\.webm/);
  });

  it("drops the refusal of a second run once the run already under way (started before the page was opened) ends", async () => {
    const b = fakeBackend({ diarization_is_available: () => true, diarization_run: () => Promise.reject("Diarization already running for meeting m") });
    render(<SpeakersPanel meetingId="m" speakers={ready<Speaker[]>([])} lines={ready(lines)} reload={() => {}} />);
    await waitFor(() => expect((screen.getByTestId("identify-speakers") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("identify-speakers"));
    expect((await screen.findByTestId("diarization-error")).textContent).toContain("already running");
    b.emit("diarization:complete", { meetingId: "m", clusters: [{ label: "S0", sampleLines: [], lineIds: ["l1"], totalLines: 1 }] });
    await screen.findByTestId("speaker-cluster");
    expect(screen.queryByTestId("diarization-error")).toBeNull();
  });
});

describe("voice settings", () => {
  it("reads the remember setting as the back end does", () => {
    expect([false, "false", true, null, 0, "FALSE"].map(rememberIsOn)).toEqual([false, false, true, true, true, true]);
  });

  it("forgets all voices with the count, and saves the switch and the default style", async () => {
    const b = fakeBackend({
      settings_get_value: () => null,
      settings_set_value: () => null,
      speakers_clear_embeddings: () => 3,
      voice_list_presets: () => [
        { id: "concise", displayName: "Concise", shortDescription: "Short", exampleOutput: "x", systemPromptPrefix: "", formattingHints: {} },
        { id: "bullets", displayName: "Bullet points", shortDescription: "Lists", exampleOutput: "- x", systemPromptPrefix: "", formattingHints: {} },
      ],
      voice_get: () => ({ defaultPreset: "concise", askEachTime: false, lastUsedPreset: "concise" }),
      voice_set: (a) => ({ defaultPreset: a.input.defaultPreset, askEachTime: false, lastUsedPreset: "concise" }),
    });
    render(<VoiceSection />);
    fireEvent.click(await screen.findByTestId("forget-voices"));
    expect((await screen.findByTestId("forget-result")).textContent).toBe("Forgot 3 remembered voices.");
    await waitFor(() => expect((screen.getByTestId("remember-voices") as HTMLInputElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("remember-voices"));
    await waitFor(() => expect(b.calls.find((c) => c.command === "settings_set_value")?.args).toEqual({ key: "speakers.rememberKnownSpeakers", value: false }));
    await waitFor(() => expect((screen.getByTestId("default-voice") as HTMLSelectElement).disabled).toBe(false));
    fireEvent.change(screen.getByTestId("default-voice"), { target: { value: "bullets" } });
    await waitFor(() => expect(b.calls.find((c) => c.command === "voice_set")?.args).toEqual({ input: { defaultPreset: "bullets" } }));
  });
});
