// Starting a meeting from a title: a meeting record on a note (what the memory, the task board
// and paired devices read) and the stored meeting the meeting page records into, under one id.
// "Record now" and the calendar's "Start recording" both take this road.
import type { StoredMeeting } from "../../api";
import { call } from "../../ipc";
import type { RecordingController } from "../../audio/capture";
import { recordMeeting } from "./RecordControl";

// Makes the meeting record on the note and the stored meeting; answers their id.
export async function createMeetingInNote(noteId: string, title: string, participants: string[] = []): Promise<string> {
  const positions = await call("list_canvas_positions", { noteId }).catch(() => []);
  const bottom = positions.reduce((m, p) => Math.max(m, p.y + p.height), 0);
  const z = positions.reduce((m, p) => Math.max(m, p.zIndex + 1), 0);
  const record = await call("create_meeting", { input: { title, startedAt: new Date().toISOString() }, noteId, x: 24, y: bottom + 24, width: 260, height: 120, zIndex: z });
  await call("storage_save_meeting", { meeting: { id: record.id, title: record.title, createdAt: Date.now(), duration: null, status: "idle", participants, description: null, tags: null } });
  return record.id;
}

// Makes the meeting on the note and records it at once; answers its id.
export async function recordNewMeeting(rec: RecordingController, noteId: string, title: string, participants: string[] = []): Promise<string> {
  const id = await createMeetingInNote(noteId, title, participants);
  const stored = await call("storage_get_meeting", { id });
  const meeting: StoredMeeting = stored ?? { id, title, createdAt: Date.now(), duration: null, status: "idle", participants, description: null, tags: null };
  await recordMeeting(rec, meeting);
  return id;
}
