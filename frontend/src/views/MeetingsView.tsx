// The meetings list. A meeting is started by recording when this build can record; until then
// (and besides) a meeting can be made inside a note, where it shows as an element.
import { useEffect, useState } from "preact/hooks";
import type { NoteHit, StoredMeeting } from "../api";
import { call } from "../ipc";
import { commandAvailable, load } from "../capabilities";
import { RECORDING_RUNNING, type RecordingController } from "../audio/capture";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { List, ListItem } from "../components/List";
import { Loadable, type LoadState } from "../components/Loadable";
import { showError } from "../components/Toasts";
import { navigate, routeHref } from "../router";
import { MeetingAiTools } from "./meeting/MeetingAiTools";

function when(ms: number): string {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleString();
}

// Makes a meeting record on a note and the stored meeting the meeting page reads, under one id.
export async function createMeetingInNote(noteId: string, title: string): Promise<string> {
  const positions = await call("list_canvas_positions", { noteId }).catch(() => []);
  const bottom = positions.reduce((m, p) => Math.max(m, p.y + p.height), 0);
  const z = positions.reduce((m, p) => Math.max(m, p.zIndex + 1), 0);
  const record = await call("create_meeting", { input: { title, startedAt: new Date().toISOString() }, noteId, x: 24, y: bottom + 24, width: 260, height: 120, zIndex: z });
  await call("storage_save_meeting", { meeting: { id: record.id, title: record.title, createdAt: Date.now(), duration: null, status: "idle", participants: [], description: null, tags: null } });
  return record.id;
}

function NewMeetingInNote() {
  const [notes, setNotes] = useState<NoteHit[] | null>(null);
  const [noteId, setNoteId] = useState("");
  const [title, setTitle] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    call("nc_search_notes_for_linking", { query: "", limit: 100 })
      .then((list) => { setNotes(list); setNoteId(list[0]?.id ?? ""); })
      .catch(() => setNotes([]));
  }, []);
  if (notes === null) return null;
  if (!notes.length)
    return <p class="status" data-testid="meeting-needs-note">Meetings are kept in notes: <a href={routeHref({ view: "notes" })}>make a note</a> first.</p>;
  return (
    <form class="inline-form" data-testid="meeting-in-note" onSubmit={async (e) => {
      e.preventDefault();
      if (!noteId) return;
      setBusy(true);
      try {
        const id = await createMeetingInNote(noteId, title.trim() || "Untitled meeting");
        navigate({ view: "meetings", id });
      } catch (err) {
        showError("Could not create the meeting", err);
      } finally {
        setBusy(false);
      }
    }}>
      <input type="text" placeholder="Meeting title" aria-label="Meeting title" data-testid="meeting-title" value={title}
        onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
      <select aria-label="In note" data-testid="meeting-note" value={noteId} onChange={(e) => setNoteId((e.target as HTMLSelectElement).value)}>
        {notes.map((n) => <option key={n.id} value={n.id}>in {n.title || "Untitled note"}</option>)}
      </select>
      <Button type="submit" variant="primary" busy={busy} data-testid="create-meeting">New meeting</Button>
    </form>
  );
}

export function MeetingsView({ recording }: { recording: RecordingController }) {
  const [meetings, setMeetings] = useState<LoadState<StoredMeeting[]>>({ status: "loading" });
  const [canRecord, setCanRecord] = useState<boolean | null>(null);
  const [title, setTitle] = useState("");

  useEffect(() => {
    load<StoredMeeting[]>("storage_get_meetings", { limit: 100, offset: 0 }, [])
      .then((value) => setMeetings({ status: "ready", value }))
      .catch((error) => setMeetings({ status: "error", error }));
    void commandAvailable("audio_start").then(setCanRecord);
  }, []);

  const start = async (e: Event) => {
    e.preventDefault();
    if (recording.store.state.isRecording) { showError("Could not start", RECORDING_RUNNING); return; }
    const meeting: StoredMeeting = { id: crypto.randomUUID(), title: title.trim() || "Untitled meeting", createdAt: Date.now(), duration: null, status: "recording", participants: [], description: null, tags: null };
    try {
      await call("storage_save_meeting", { meeting });
      await recording.startRecording(meeting.id);
      navigate({ view: "meetings", id: meeting.id });
    } catch (err) {
      showError("Could not start the recording", err);
    }
  };

  return (
    <div class="view" data-testid="meetings-view">
      <div class="view-header"><h1>Meetings</h1></div>
      <div class="panel">
        {canRecord ? (
          <form class="inline-form" onSubmit={start}>
            <input type="text" placeholder="Meeting title" aria-label="Meeting title" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
            <Button type="submit" variant="primary">Start recording</Button>
          </form>
        ) : canRecord === false ? (
          <p class="status" data-testid="recording-unavailable">Recording is not available in this version; you can still keep a meeting in a note.</p>
        ) : null}
        <NewMeetingInNote />
      </div>
      <Loadable state={meetings} label="the meetings">
        {(list) => (
          <div class="panel">
            <List label="Meetings" testId="meeting-list">
              {!list.length ? (
                <li><EmptyState title="No meetings yet" testId="meetings-empty">A meeting you start or add to a note shows here.</EmptyState></li>
              ) : null}
              {list.map((m) => (
                <ListItem key={m.id}>
                  <a href={routeHref({ view: "meetings", id: m.id })}>{m.title || "Untitled meeting"}</a>
                  <span class="meta"> · {when(m.createdAt)} · {m.status}</span>
                </ListItem>
              ))}
            </List>
          </div>
        )}
      </Loadable>
      {meetings.status === "ready" ? <MeetingAiTools meetings={meetings.value} /> : null}
    </div>
  );
}
