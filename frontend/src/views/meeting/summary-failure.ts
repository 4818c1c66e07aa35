// A summary that did not come, kept with its meeting until a summary is made: why it failed, or
// why it waits in the retry queue, and whether it was the automatic one. Kept in the page's local
// storage, so that it is still there after leaving the meeting or restarting.
import type { RouterOutcome } from "../../routing";

export interface SummaryFailure { automatic: boolean; outcome: RouterOutcome; at: number }

const PREFIX = "quorlen.summaryFailure.";
// Where local storage is not available, the failure stays for this visit.
const inMemory = new Map<string, SummaryFailure>();

export function readSummaryFailure(meetingId: string): SummaryFailure | null {
  try {
    const raw = localStorage.getItem(PREFIX + meetingId);
    if (raw !== null) {
      const f = JSON.parse(raw) as SummaryFailure;
      if (f && typeof f === "object" && f.outcome && typeof f.outcome.kind === "string") return f;
    }
  } catch {
    // unreadable: as if none
  }
  return inMemory.get(meetingId) ?? null;
}

export function keepSummaryFailure(meetingId: string, failure: SummaryFailure | null): void {
  if (failure) inMemory.set(meetingId, failure);
  else inMemory.delete(meetingId);
  try {
    if (failure) localStorage.setItem(PREFIX + meetingId, JSON.stringify(failure));
    else localStorage.removeItem(PREFIX + meetingId);
  } catch {
    // kept in memory
  }
}
