// The reminder banner for "calendar:reminder", and on "calendar:start_meeting" the recording
// set-up with the event's title and attendees filled in.
import { useEffect, useState } from "preact/hooks";
import type { CalendarEvent, CalendarReminder } from "../api";
import type { RecordingController } from "../audio/capture";
import { listen } from "../ipc";
import { navigate } from "../router";
import { loadConnections, sendStoredFrequency } from "../stores/calendar";
import { recordNewMeeting } from "../views/meeting/start";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { Field } from "./Field";
import { showError } from "./Toasts";

export function CalendarReminders({ recording }: { recording: RecordingController }) {
  const [reminders, setReminders] = useState<CalendarReminder[]>([]);
  const [starting, setStarting] = useState<CalendarEvent | null>(null);
  const [title, setTitle] = useState("");
  const [attendees, setAttendees] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void sendStoredFrequency().catch(() => undefined);
    const unlisten = [
      listen("calendar:reminder", (p) => setReminders((list) => [...list.filter((r) => r.event.id !== (p as CalendarReminder).event.id), p as CalendarReminder])),
      listen("calendar:start_meeting", (p) => {
        const e = p as CalendarEvent;
        setReminders((list) => list.filter((r) => r.event.id !== e.id));
        setTitle(e.title);
        setAttendees(e.attendees.map((a) => a.name).join(", "));
        setStarting(e);
      }),
      listen("settings:calendar_connected:google", () => void loadConnections().catch(() => undefined)),
    ];
    return () => unlisten.forEach((u) => void u.then((f) => f()).catch(() => undefined));
  }, []);

  const start = async (e: Event) => {
    e.preventDefault();
    if (recording.store.state.isRecording) return showError("Could not start", "A recording is already running.");
    const participants = attendees.split(",").map((a) => a.trim()).filter(Boolean);
    setBusy(true);
    try {
      // The road of "Record now": a meeting on a note of its own (the dialog offers no note),
      // copied to the meeting records, recorded and summarised like any other.
      const id = await recordNewMeeting(recording, crypto.randomUUID(), title.trim() || "Untitled meeting", participants);
      setStarting(null);
      navigate({ view: "meetings", id });
    } catch (err) {
      showError("Could not start the recording", err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      {reminders.length ? (
        <div class="calendar-banner" role="status" data-testid="calendar-reminder">
          {reminders.map((r) => (
            <div key={r.event.id} class="calendar-banner-item">
              <span><strong>{r.event.title}</strong> starts {r.minutesBefore === 1 ? "in about a minute" : `in about ${r.minutesBefore} minutes`}.</span>
              <Button small onClick={() => setReminders((list) => list.filter((x) => x !== r))}>Dismiss</Button>
            </div>
          ))}
        </div>
      ) : null}
      <Dialog title="Record this meeting" open={starting !== null} onClose={() => setStarting(null)} testId="calendar-start-meeting">
        <form onSubmit={start} class="settings-form">
          <Field label="Title">{(id) => <input id={id} name="title" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />}</Field>
          <Field label="Attendees">{(id) => <input id={id} name="attendees" value={attendees} onInput={(e) => setAttendees((e.target as HTMLInputElement).value)} />}</Field>
          <div class="toolbar">
            <Button type="submit" variant="primary" busy={busy}>Start recording</Button>
            <Button onClick={() => setStarting(null)}>Not now</Button>
          </div>
        </form>
      </Dialog>
    </>
  );
}
