// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { resetCommandAnswers } from "../src/capabilities";
import { setTransport, type EventHandler } from "../src/ipc";
import { connections, upcoming } from "../src/stores/calendar";
import { settings } from "../src/stores/settings";
import { CalendarView } from "../src/views/CalendarView";
import { SettingsView } from "../src/views/SettingsView";
import { CalendarReminders } from "../src/components/CalendarReminders";
import { RecordingStore } from "../src/audio/recording-store";
import type { RecordingController } from "../src/audio/capture";
import { fakeBackend } from "./fake-backend";

const event = (id: string, startTime: number, extra: Record<string, unknown> = {}) => ({
  id, title: `Meeting ${id}`, startTime, endTime: startTime + 1_800_000, attendees: [{ name: "Ann", email: "ann@x.org" }],
  location: "Room 1", meetingUrl: "", provider: "google", calendarId: "primary", isOrganiser: false, ...extra,
});
const connected = (email: string | null) => ({ isConnected: email !== null, accountEmail: email, lastSyncedAt: null });

beforeEach(() => {
  resetCommandAnswers();
  localStorage.clear();
  connections.value = {};
  upcoming.value = { status: "loading" };
  settings.value = { status: "loading" };
});
afterEach(cleanup);

describe("upcoming", () => {
  it("lists events by day with only web addresses as join links", async () => {
    const day = new Date(2030, 0, 7, 9, 0).getTime();
    fakeBackend({
      calendar_get_connection_status: ({ provider }) => connected(provider === "google" ? "me@gmail.test" : null),
      calendar_get_events: () => [
        event("a", day, { meetingUrl: "https://meet.example/abc" }),
        event("b", day + 3_600_000, { meetingUrl: "javascript:alert(1)" }),
        event("c", day + 86_400_000),
      ],
    });
    render(<CalendarView />);
    await waitFor(() => expect(screen.getAllByTestId("calendar-event")).toHaveLength(3));
    expect(document.querySelectorAll(".calendar-day")).toHaveLength(2);
    const links = [...document.querySelectorAll(".calendar-event a")].map((a) => a.getAttribute("href"));
    expect(links).toEqual(["https://meet.example/abc"]);
    expect(screen.getAllByTestId("calendar-event")[0].textContent).toContain("Ann");
  });

  it("checks a new event before creating it", async () => {
    const backend = fakeBackend({
      calendar_get_connection_status: ({ provider }) => connected(provider === "microsoft" ? "me@contoso.test" : null),
      calendar_get_events: () => [],
      calendar_create_event: () => null,
    });
    render(<CalendarView />);
    const form = await screen.findByTestId("calendar-new-event");
    fireEvent.submit(form);
    expect((await screen.findByTestId("calendar-new-event-error")).textContent).toBe("Give the event a title.");
    fireEvent.input(form.querySelector("[name=title]")!, { target: { value: "Plan" } });
    fireEvent.input(form.querySelector("[name=attendees]")!, { target: { value: "bo@x.org, nope" } });
    fireEvent.submit(form);
    await waitFor(() => expect(screen.getByTestId("calendar-new-event-error").textContent).toContain("“nope”"));
    fireEvent.input(form.querySelector("[name=attendees]")!, { target: { value: "bo@x.org" } });
    fireEvent.submit(form);
    await waitFor(() => expect(backend.named("calendar_create_event")).toHaveLength(1));
    const args = backend.named("calendar_create_event")[0].args;
    expect(args).toMatchObject({ provider: "microsoft", title: "Plan", attendees: ["bo@x.org"] });
    expect(args.endMs - args.startMs).toBe(1_800_000);
  });
});

describe("calendar settings", () => {
  it("connects, shows the account and disconnects", async () => {
    let signedIn = false;
    const backend = fakeBackend({
      get_settings: () => ({ microsoftClientId: "" }),
      settings_get_value: () => 14,
      calendar_get_connection_status: ({ provider }) => connected(provider === "google" && signedIn ? "me@gmail.test" : null),
      calendar_connect: () => { signedIn = true; return "me@gmail.test"; },
      calendar_disconnect: () => { signedIn = false; return null; },
      calendar_get_events: () => [],
      settings_set_value: () => null,
      set_calendar_sync_frequency: () => null,
    });
    render(<SettingsView section="calendar" listDevices={async () => []} available={async () => true} />);
    fireEvent.click(await screen.findByTestId("calendar-google-connect"));
    await waitFor(() => expect(screen.getByTestId("calendar-google-status").textContent).toBe("Connected as me@gmail.test"));
    await waitFor(() => expect(screen.getByTestId<HTMLButtonElement>("calendar-google-disconnect").disabled).toBe(false));
    fireEvent.click(screen.getByTestId("calendar-google-disconnect"));
    await waitFor(() => expect(screen.getByTestId("calendar-google-status").textContent).toBe("Not connected"));

    const days = document.querySelector<HTMLInputElement>("[name='calendar.lookAheadDays']")!;
    await waitFor(() => expect(days.value).toBe("14"));
    fireEvent.change(days, { target: { value: "-3" } });
    expect(await screen.findByText("Enter a whole number of days from 0 to 3650.")).toBeTruthy();
    fireEvent.change(document.querySelector("[name='calendar.syncFrequency']")!, { target: { value: "60" } });
    await waitFor(() => expect(backend.named("set_calendar_sync_frequency").at(-1)?.args).toEqual({ minutes: 60 }));
    expect(backend.named("settings_set_value").filter((c) => c.args.key === "calendar.lookAheadDays")).toHaveLength(0);
  });
});

describe("reminders", () => {
  it("sends the stored frequency, shows a banner and fills the recording set-up", async () => {
    const handlers = new Map<string, EventHandler>();
    const invoked: { command: string; args: unknown }[] = [];
    setTransport({
      host: "headless",
      async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
        invoked.push({ command, args });
        return null as T;
      },
      async listen(name, handler) {
        handlers.set(name, handler);
        return () => handlers.delete(name);
      },
    });
    const recording = { store: new RecordingStore() } as unknown as RecordingController;
    render(<CalendarReminders recording={recording} />);
    await waitFor(() => expect(invoked.find((c) => c.command === "set_calendar_sync_frequency")?.args).toEqual({ minutes: 15 }));
    await waitFor(() => expect(handlers.has("calendar:start_meeting")).toBe(true));
    handlers.get("calendar:reminder")!({ event: event("r", Date.now() + 600_000), minutesBefore: 10 });
    expect((await screen.findByTestId("calendar-reminder")).textContent).toContain("Meeting r starts in about 10 minutes");
    handlers.get("calendar:start_meeting")!(event("r", Date.now(), { attendees: [{ name: "Ann", email: "a@x" }, { name: "Bo", email: "b@x" }] }));
    const dialog = await screen.findByTestId("calendar-start-meeting");
    await waitFor(() => expect(dialog.querySelector<HTMLInputElement>("[name=title]")?.value).toBe("Meeting r"));
    expect(dialog.querySelector<HTMLInputElement>("[name=attendees]")!.value).toBe("Ann, Bo");
    expect(screen.queryByTestId("calendar-reminder")).toBeNull();
  });

  it("records the meeting on a note, as \"Record now\" does, so the records, the board and the summary reach it", async () => {
    const handlers = new Map<string, EventHandler>();
    const invoked: { command: string; args: any }[] = [];
    const saved = new Map<string, any>();
    setTransport({
      host: "headless",
      async invoke<T>(command: string, args: Record<string, any> = {}): Promise<T> {
        invoked.push({ command, args });
        if (command === "create_meeting") return { id: "m7", title: args.input.title } as T;
        if (command === "list_canvas_positions") return [] as T;
        if (command === "storage_save_meeting") saved.set(args.meeting.id, args.meeting);
        if (command === "storage_get_meeting") return (saved.get(args.id) ?? null) as T;
        return null as T;
      },
      async listen(name, handler) {
        handlers.set(name, handler);
        return () => handlers.delete(name);
      },
    });
    const started: string[] = [];
    const recording = { store: new RecordingStore(), startRecording: async (id: string) => { started.push(id); } } as unknown as RecordingController;
    render(<CalendarReminders recording={recording} />);
    await waitFor(() => expect(handlers.has("calendar:start_meeting")).toBe(true));
    handlers.get("calendar:start_meeting")!(event("r", Date.now(), { attendees: [{ name: "Ann", email: "a@x" }, { name: "Bo", email: "b@x" }] }));
    const dialog = await screen.findByTestId("calendar-start-meeting");
    fireEvent.submit(dialog.querySelector("form")!);
    await waitFor(() => expect(started).toEqual(["m7"]));
    const made = invoked.find((c) => c.command === "create_meeting")!;
    expect(made.args.input.title).toBe("Meeting r");
    expect(typeof made.args.noteId).toBe("string");
    expect(saved.get("m7")).toMatchObject({ id: "m7", title: "Meeting r", status: "recording", participants: ["Ann", "Bo"] });
    expect(invoked.filter((c) => c.command === "storage_save_meeting").every((c) => c.args.meeting.id === "m7")).toBe(true);
  });
});
