// Said on every screen while the headless program does not answer: it was closed, or the
// connection to it is cut, which the page cannot tell apart until it answers again. The page keeps
// what it showed, asks every second, and its views load again as soon as it answers.
import { useEffect, useState } from "preact/hooks";
import { call, currentBridgeState, watchBridge } from "../ipc";

export const PROGRAM_UNREACHABLE =
  "Quorlen cannot be reached: it was closed, or the connection to it is cut. This page keeps what it showed (a recording goes on here) and loads again as soon as Quorlen answers.";
const PROBE_MS = 1000;

export function ProgramGone() {
  const [gone, setGone] = useState(currentBridgeState() === "gone");
  useEffect(() => watchBridge((s) => setGone(s === "gone")), []);
  useEffect(() => {
    if (!gone) return;
    // Any answer ends the notice: without a call of its own the page could wait long for one.
    const probe = setInterval(() => void call("get_platform").catch(() => undefined), PROBE_MS);
    return () => clearInterval(probe);
  }, [gone]);
  if (!gone) return null;
  return <div class="db-notice" role="status" data-testid="program-gone">{PROGRAM_UNREACHABLE}</div>;
}
