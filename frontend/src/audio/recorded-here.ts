// The meeting this tab records, kept in the tab's session storage: it outlives a reload of the
// page, which ends the recording in the page while the program still holds it open. A page that
// finds its own tab's meeting still "recording" knows nothing records it any more; any other page
// leaves that recording to the window that makes it.
const KEY = "quorlen.recordingHere";

function storage(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export function markRecordingHere(meetingId: string | null): void {
  try {
    if (meetingId) storage()?.setItem(KEY, meetingId);
    else storage()?.removeItem(KEY);
  } catch {
    // A storage that refuses leaves the recording to the program's next start.
  }
}

export function recordedHere(meetingId: string): boolean {
  try {
    return storage()?.getItem(KEY) === meetingId;
  } catch {
    return false;
  }
}
