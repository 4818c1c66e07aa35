// The stored meetings as every page sees them. The program tells all pages ("meetings:changed")
// when a meeting is made, changes its status (a recording started, stopped or closed) or is
// deleted, by this page, another page, a paired device or the program itself; each page reads
// what it shows again at once instead of waiting for a reload.
import { useEffect, useRef } from "preact/hooks";
import type { StoredMeeting } from "../api";
import { load } from "../capabilities";
import { listen, type Unlisten } from "../ipc";

// `handler` hears the id of each meeting that changed (null: any may have, the store was
// cleared) until the returned function is called.
export function followMeetingChanges(handler: (meetingId: string | null) => void): Unlisten {
  let off: Unlisten | null = null;
  let gone = false;
  void listen("meetings:changed", (p) => {
    const id = (p as { meetingId?: unknown } | null)?.meetingId;
    handler(typeof id === "string" ? id : null);
  }).then((u) => { if (gone) u(); else off = u; }, () => {});
  return () => {
    gone = true;
    off?.();
  };
}

// Calls `changed` while the component is shown, whenever the meeting `meetingId` (any meeting
// when it is omitted) changed.
export function useMeetingChanges(changed: () => void, meetingId?: string): void {
  const latest = useRef(changed);
  latest.current = changed;
  useEffect(() => followMeetingChanges((id) => {
    if (meetingId === undefined || id === null || id === meetingId) latest.current();
  }), [meetingId]);
}

export function loadMeetings(): Promise<StoredMeeting[]> {
  return load<StoredMeeting[]>("storage_get_meetings", { limit: 100, offset: 0 }, []);
}
