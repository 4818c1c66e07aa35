// The meetings list, and one title field that starts a meeting: "Record now" records it at once,
// "Add to a note" keeps it in the chosen note to record or fill in later. Either way the meeting
// lives on a note (the memory and the task board reach it there).
import { useEffect, useRef, useState } from "preact/hooks";
import type { NoteHit, StoredMeeting } from "../api";
import { call } from "../ipc";
import { commandAvailable } from "../capabilities";
import type { RecordingController } from "../audio/capture";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { List, ListItem } from "../components/List";
import { Loadable, useLoad } from "../components/Loadable";
import { Progress } from "../components/Progress";
import { showError } from "../components/Toasts";
import { plainStatus } from "../errors";
import { navigate, routeHref } from "../router";
import { loadMeetings, useMeetingChanges } from "../stores/meetings";
import { DeleteMeetingDialog, deleteMeeting } from "./meeting/delete";
import { MeetingAiTools } from "./meeting/MeetingAiTools";
import { useRecordingState } from "./meeting/RecordControl";
import { createMeetingInNote, recordNewMeeting } from "./meeting/start";

// A meeting's date as the user's locale writes it, to the minute.
export function meetingDate(ms: number, locale?: string): string {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}

function NewMeeting({ recording }: { recording: RecordingController }) {
  const [notes, setNotes] = useState<NoteHit[] | null>(null);
  const [noteId, setNoteId] = useState("");
  const [title, setTitle] = useState("");
  const [canRecord, setCanRecord] = useState<boolean | null>(null);
  const [busy, setBusy] = useState<"record" | "add" | null>(null);
  const rec = useRecordingState(recording);
  // Two presses can arrive before the busy control is drawn; the second one starts nothing.
  const making = useRef(false);

  useEffect(() => {
    call("nc_search_notes_for_linking", { query: "", limit: 100 })
      .then((list) => { setNotes(list); setNoteId(list[0]?.id ?? ""); })
      .catch(() => setNotes([]));
    void commandAvailable("audio_start").then(setCanRecord);
  }, []);

  const make = async (how: "record" | "add") => {
    if (making.current) return;
    making.current = true;
    setBusy(how);
    try {
      // Without a note to choose, the meeting gets a note of its own.
      const note = noteId || crypto.randomUUID();
      const name = title.trim() || "Untitled meeting";
      const id = how === "record" ? await recordNewMeeting(recording, note, name) : await createMeetingInNote(note, name);
      navigate({ view: "meetings", id });
    } catch (err) {
      showError(how === "record" ? "Could not start the recording" : "Could not create the meeting", err);
    } finally {
      making.current = false;
      setBusy(null);
    }
  };

  const starting = busy === "record" || rec.isStarting;
  return (
    <form class="inline-form" data-testid="new-meeting" onSubmit={(e) => { e.preventDefault(); void make(canRecord ? "record" : "add"); }}>
      <input type="text" placeholder="Meeting title" aria-label="Meeting title" data-testid="meeting-title" value={title}
        onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
      {notes && notes.length ? (
        <select aria-label="In note" data-testid="meeting-note" value={noteId} onChange={(e) => setNoteId((e.target as HTMLSelectElement).value)}>
          {notes.map((n) => <option key={n.id} value={n.id}>in {n.title || "Untitled note"}</option>)}
        </select>
      ) : null}
      {canRecord ? (
        <Button type="submit" variant="primary" busy={starting} disabled={busy !== null || rec.isRecording} data-testid="record-now">Record now</Button>
      ) : null}
      <Button busy={busy === "add"} disabled={busy !== null || !notes?.length} data-testid="create-meeting" onClick={() => void make("add")}>Add to a note</Button>
      {starting ? <span class="status" role="status" data-testid="recording-starting"><Progress label="Starting the recording" /> Starting the recording…</span> : null}
      {rec.isRecording && !starting ? <span class="status">A recording is running: stop it before starting another.</span> : null}
      {notes && !notes.length ? (
        <p class="status" data-testid="meeting-needs-note">
          {canRecord ? "Recording now keeps the meeting in a new note; " : ""}to add a meeting to a note, <a href={routeHref({ view: "notes" })}>make a note</a> first.
        </p>
      ) : null}
      {canRecord === false ? <p class="status" data-testid="recording-unavailable">Recording is not available in this version; you can still keep a meeting in a note.</p> : null}
    </form>
  );
}

export function MeetingsView({ recording }: { recording: RecordingController }) {
  const [meetings, reload] = useLoad(loadMeetings);
  const [deleting, setDeleting] = useState<StoredMeeting | null>(null);
  const rec = useRecordingState(recording);
  // A meeting recorded, stopped or deleted in another page shows here as it happens.
  useMeetingChanges(reload);

  const confirmDelete = async () => {
    const m = deleting;
    setDeleting(null);
    if (!m) return;
    try {
      await deleteMeeting(m.id);
    } catch (err) {
      showError("Could not delete the meeting", err);
    }
    reload();
  };

  return (
    <div class="view" data-testid="meetings-view">
      <div class="view-header"><h1>Meetings</h1></div>
      <div class="panel">
        <NewMeeting recording={recording} />
      </div>
      <Loadable state={meetings} label="the meetings">
        {(list) => (
          <div class="panel">
            <List label="Meetings" testId="meeting-list">
              {!list.length ? (
                <li><EmptyState title="No meetings yet" testId="meetings-empty">A meeting you record or add to a note shows here.</EmptyState></li>
              ) : null}
              {list.map((m) => (
                <ListItem key={m.id}>
                  <a href={routeHref({ view: "meetings", id: m.id })}>{m.title || "Untitled meeting"}</a>
                  <span class="meta"> · {meetingDate(m.createdAt)} · {plainStatus(m.status)}</span>
                  {" "}<Button small data-testid="delete-meeting" aria-label={`Delete ${m.title || "Untitled meeting"}`}
                    disabled={rec.isRecording && recording.meetingId === m.id} onClick={() => setDeleting(m)}>Delete</Button>
                </ListItem>
              ))}
            </List>
          </div>
        )}
      </Loadable>
      {meetings.status === "ready" ? <MeetingAiTools meetings={meetings.value} /> : null}
      <DeleteMeetingDialog meetingId={deleting?.id ?? null} title={deleting?.title || "Untitled meeting"} open={deleting !== null} onCancel={() => setDeleting(null)}
        onConfirm={() => void confirmDelete()} testId="delete-meeting-dialog" />
    </div>
  );
}
