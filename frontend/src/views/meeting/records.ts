// The meeting store (what recording, transcription, speaker separation and the summary write)
// handed on to the meeting records of the same meeting (what the memory, the task board and
// paired devices read): one record command per row. Lines and speakers are copied when the
// records hold none (the back end keeps lines in step after that); each action item is copied
// once, linked to its store item, so the task the user edits on the board stays the only one.
// Failures of the record commands are left out: the meeting views work from the store.
import type { Action, Speaker, TranscriptLineRecord } from "../../api";

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface CopyCounts { lines: number; speakers: number; actions: number }

async function listed<T>(invoke: Invoke, command: string, meetingId: string): Promise<T[] | null> {
  try {
    const v = await invoke(command, { meetingId });
    return Array.isArray(v) ? (v as T[]) : null;
  } catch {
    return null;
  }
}

async function each<T>(rows: T[], write: (row: T) => Promise<unknown>): Promise<number> {
  let n = 0;
  for (const row of rows) {
    try {
      await write(row);
      n++;
    } catch {
      // the copying goes on with the next row
    }
  }
  return n;
}

// A store line's end as the records take it (and as the program's own copying does): its own
// end; a line whose engine gave none lasts until the next one starts, and the last one a second.
function lineEnd(lines: TranscriptLineRecord[], line: TranscriptLineRecord): number {
  if (typeof line.endTimestamp === "number" && line.endTimestamp >= line.timestamp) return line.endTimestamp;
  const next = lines.find((l) => l.timestamp > line.timestamp);
  return next ? next.timestamp : line.timestamp + 1000;
}

async function copyOnce(invoke: Invoke, meetingId: string): Promise<CopyCounts> {
  const counts: CopyCounts = { lines: 0, speakers: 0, actions: 0 };

  const recordLines = await listed(invoke, "list_transcript_lines", meetingId);
  if (recordLines && !recordLines.length) {
    const lines = (await listed<TranscriptLineRecord>(invoke, "storage_get_transcript_lines", meetingId)) ?? [];
    counts.lines = await each(lines, (l) => invoke("add_transcript_line", {
      input: { meetingId, speakerId: l.speakerId ?? null, text: l.text, startMs: l.timestamp, endMs: lineEnd(lines, l), confidence: null },
      sourceLineId: l.id,
    }));
  }

  const recordSpeakers = await listed(invoke, "list_speakers", meetingId);
  if (recordSpeakers && !recordSpeakers.length) {
    const speakers = (await listed<Speaker>(invoke, "db_get_speakers", meetingId)) ?? [];
    counts.speakers = await each(speakers, (s) => invoke("create_speaker", {
      input: { meetingId, label: s.name, name: s.name, color: s.color || null },
    }));
  }

  const recordActions = await listed<{ id: string }>(invoke, "list_actions", meetingId);
  if (recordActions) {
    const known = new Set(recordActions.map((a) => a.id));
    // The store lists the newest first; the board gets them in the order they were made.
    const actions = ((await listed<Action>(invoke, "db_get_actions_for_meeting", meetingId)) ?? []).reverse();
    for (const a of actions) {
      try {
        // A linked copy answers as it stands: whatever the user wrote into it, it is not made again.
        const made = (await invoke("create_action", {
          input: { meetingId, body: a.text, assignee: a.owner ?? null, dueDate: a.dueDate ?? null, sourceActionId: a.id },
        })) as { id: string; createdAt?: string; updatedAt?: string };
        if (known.has(made.id) || made.createdAt !== made.updatedAt) continue;
        known.add(made.id);
        counts.actions++;
        if (a.status === "completed" || a.status === "done") await invoke("update_action", { input: { id: made.id, status: "done" } });
      } catch {
        // the copying goes on with the next item
      }
    }
  }
  return counts;
}

// One copying at a time per meeting: a second caller (the view opened again, a transcription
// that just ended) waits for the first and then sees its rows.
const running = new Map<string, Promise<CopyCounts>>();

export function copyToRecords(invoke: Invoke, meetingId: string): Promise<CopyCounts> {
  const before = running.get(meetingId) ?? Promise.resolve(null);
  const next = before.catch(() => null).then(() => copyOnce(invoke, meetingId));
  running.set(meetingId, next);
  void next.finally(() => {
    if (running.get(meetingId) === next) running.delete(meetingId);
  });
  return next;
}
