// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { resetCommandAnswers } from "../src/capabilities";
import { invoke } from "../src/ipc";
import { notes, workspaces } from "../src/stores/library";
import { settings } from "../src/stores/settings";
import { NotesView } from "../src/views/NotesView";
import { NoteView } from "../src/views/NoteView";
import { SettingsView } from "../src/views/SettingsView";
import { MeetingsView } from "../src/views/MeetingsView";
import { MeetingView } from "../src/views/MeetingView";
import { RecordingStore } from "../src/audio/recording-store";
import type { RecordingController } from "../src/audio/capture";
import { fakeBackend, type Handler } from "./fake-backend";

const ws = { id: "w1", name: "Work", color: null, icon: null, createdAt: "", updatedAt: "", deletedAt: null };
const note = (id: string, title: string, parentId: string | null = null) => ({ id, workspaceId: "w1", parentId, title, sortOrder: 0, createdAt: "", updatedAt: "", deletedAt: null, noteType: "canvas", pageColumnCount: null });
const never = () => new Promise(() => {});
const recording = { store: new RecordingStore(), capture: { enumerateDevices: async () => [] } } as unknown as RecordingController;

beforeEach(() => {
  resetCommandAnswers();
  localStorage.clear();
  workspaces.value = { status: "loading" };
  notes.value = { status: "loading" };
  settings.value = { status: "loading" };
});
afterEach(cleanup);

describe("notes list", () => {
  it("is empty with a hint before the first note", async () => {
    fakeBackend({ list_workspaces: () => [ws], list_notes: () => [] });
    render(<NotesView />);
    expect(await screen.findByTestId("notes-empty")).toBeTruthy();
  });

  it("shows why it could not load", async () => {
    fakeBackend({ list_workspaces: () => { throw "database is locked"; } });
    render(<NotesView />);
    expect((await screen.findByTestId("load-error")).textContent).toBe("Could not load the workspaces: database is locked");
  });

  it("shows notes as a tree under their parents", async () => {
    fakeBackend({ list_workspaces: () => [ws], list_notes: () => [note("c", "Child", "p"), note("p", "Parent"), note("o", "Orphan", "gone")] });
    render(<NotesView />);
    await screen.findByText("Child");
    expect(screen.getAllByTestId("note-item").map((li) => li.querySelector("a")!.textContent)).toEqual(["Parent", "Child", "Orphan"]);
  });

  it("offers only notes outside a note's own branch as its new parent", async () => {
    fakeBackend({ list_workspaces: () => [ws], list_notes: () => [note("p", "Parent"), note("c", "Child", "p"), note("o", "Other")] });
    render(<NotesView />);
    fireEvent.click(await screen.findByLabelText("Move Parent"));
    const dialog = await screen.findByTestId("move-dialog");
    expect([...dialog.querySelectorAll("li .grow")].map((e) => e.textContent)).toEqual(["Other"]);
  });
});

describe("note", () => {
  const noteBackend = (extra: Record<string, Handler> = {}) => fakeBackend({
    get_note: () => note("n1", "Plan"),
    nc_list_recovery_journals: () => [],
    list_cards_on_note: () => [{ elementId: "e1", elementType: "note_card", sourceId: "c1", box: { x: 5, y: 6, width: 200, height: 100, zIndex: 0 }, page: null,
      noteCard: { title: "", bodyJson: null, bodyText: "first line\nsecond line" } }],
    nc_list_outgoing_links_for_elements: () => [],
    ...extra,
  });

  it("says so when the note is gone", async () => {
    noteBackend({ get_note: () => { throw "get_note_by_id"; } });
    render(<NoteView noteId="n1" />);
    expect(await screen.findByTestId("note-missing")).toBeTruthy();
  });

  it("shows a card without a document with its line breaks and a readable title", async () => {
    noteBackend();
    render(<NoteView noteId="n1" />);
    const body = await screen.findByTestId("card-body");
    expect(body.querySelector(".plain")!.textContent).toBe("first line\nsecond line");
    expect(screen.getByTestId("card-title").textContent).toBe("Untitled card");
    expect(screen.getByTestId("card").closest<HTMLElement>(".card-slot")!.style.transform).toBe("translate(5px, 6px)");
  });

  it("shows the empty state for a note without cards and loading before", async () => {
    let answer: ((v: unknown) => void) | null = null;
    noteBackend({ list_cards_on_note: () => new Promise((r) => (answer = r)) });
    render(<NoteView noteId="n1" />);
    expect(await screen.findByTestId("loading")).toBeTruthy();
    await waitFor(() => expect(answer).not.toBeNull());
    answer!([]);
    expect(await screen.findByTestId("cards-empty")).toBeTruthy();
  });
});

describe("settings", () => {
  const settingsBackend = (extra: Record<string, Handler> = {}) => fakeBackend({
    get_settings: () => ({ theme: "light", obsidianEnabled: true, obsidianPort: 27124, obsidianFolder: "Quorlen", obsidianApiKey: "secret-key", exportFormat: "markdown", micSensitivity: 1, vadThreshold: 0.5, audioRetention: true }),
    update_settings: () => null,
    obsidian_set_config: () => null,
    audio_start: () => { throw "invalid args `meetingId` for command `audio_start`: missing"; },
    ...extra,
  });

  it("refuses a blank port with a message and saves nothing", async () => {
    const b = settingsBackend();
    render(<SettingsView section="obsidian" listDevices={async () => []} />);
    const port = (await screen.findByLabelText("Port")) as HTMLInputElement;
    fireEvent.input(port, { target: { value: "  " } });
    fireEvent.click(screen.getByTestId("obsidian-save"));
    expect((await screen.findByRole("alert")).textContent).toBe("Enter a port number between 1 and 65535.");
    // Nothing was called to find out whether the command exists.
    expect(b.named("obsidian_set_config")).toEqual([]);
    fireEvent.input(port, { target: { value: "8443" } });
    fireEvent.click(screen.getByTestId("obsidian-save"));
    await waitFor(() => expect(b.named("obsidian_set_config")[0]?.args).toEqual({ enabled: true, apiKey: "secret-key", port: 8443, folder: "Quorlen" }));
  });

  it("never puts the stored key on the page", async () => {
    settingsBackend();
    const { container } = render(<SettingsView section="obsidian" listDevices={async () => []} />);
    await screen.findByLabelText("API key");
    expect(container.innerHTML).not.toContain("secret-key");
  });

  it("leaves out a section whose command this build turned out not to have, without probing", async () => {
    const b = settingsBackend();
    await invoke("mem_ingest_element", { elementId: "e1" }).catch(() => undefined);
    render(<SettingsView listDevices={async () => []} />);
    await screen.findByTestId("section-general");
    const shown = screen.getAllByRole("link").map((a) => a.textContent);
    expect(shown).toContain("Obsidian");
    expect(shown).not.toContain("Memory");
    expect(b.calls.filter((c) => Object.keys(c.args).length === 0 && c.command !== "get_settings")).toEqual([]);
  });

  it("shows a slider's value as it moves", async () => {
    settingsBackend();
    render(<SettingsView section="recording" listDevices={async () => []} />);
    const slider = await screen.findByLabelText("Speech detection threshold");
    fireEvent.input(slider, { target: { value: "0.75" } });
    expect(screen.getByTestId("value-vadThreshold").textContent).toBe("75%");
  });

  it("tells a refused value in plain words, not the decoder's", async () => {
    settingsBackend({ update_settings: () => { throw "exportFormat: invalid type: integer `3`, expected a string"; } });
    render(<SettingsView section="export" listDevices={async () => []} />);
    fireEvent.change(await screen.findByLabelText("Export format"), { target: { value: "json" } });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("Export format was not saved: the value is not one this setting takes.");
  });
});

describe("meetings", () => {
  const meeting = { id: "m1", title: "Standup", createdAt: 0, duration: null, status: "completed" };

  it.each<[string, Handler, string]>([
    ["empty", () => [], "meetings-empty"],
    ["filled", () => [meeting], "meeting-list"],
    ["error", () => { throw "no such table"; }, "load-error"],
  ])("shows the %s list", async (_, list, testId) => {
    fakeBackend({ storage_get_meetings: list, nc_search_notes_for_linking: () => [] });
    await invoke("audio_start", { meetingId: "m0" }).catch(() => undefined);  // this build cannot record
    render(<MeetingsView recording={recording} />);
    expect(await screen.findByTestId(testId)).toBeTruthy();
    expect(await screen.findByTestId("recording-unavailable")).toBeTruthy();
    expect(await screen.findByTestId("meeting-needs-note")).toBeTruthy();
  });

  it("says so when a meeting is gone from both stores", async () => {
    fakeBackend({ storage_get_meeting: () => null, get_meeting: () => { throw "get_meeting_by_id"; } });
    render(<MeetingView id="gone" recording={recording} />);
    expect(await screen.findByTestId("meeting-missing")).toBeTruthy();
  });

  it("shows a loading meeting, then its title", async () => {
    let answer: (v: unknown) => void = () => {};
    fakeBackend({ storage_get_meeting: () => new Promise((r) => (answer = r)), db_get_speakers: never, storage_get_transcript_lines: () => [], storage_get_summary: () => null, db_get_actions_for_meeting: () => [], db_get_chat_messages: () => [] });
    render(<MeetingView id="m1" recording={recording} />);
    expect((await screen.findAllByTestId("loading")).length).toBeGreaterThan(0);
    answer(meeting);
    expect((await screen.findByRole("heading", { level: 1 })).textContent).toBe("Standup");
    expect(screen.getByText("No transcript yet.")).toBeTruthy();
  });
});
