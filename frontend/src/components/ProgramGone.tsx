// Said on every screen while the headless program does not answer (it was closed, or is being
// started again): the page keeps what it showed, and its views load again when it is back.
import { useEffect, useState } from "preact/hooks";
import { currentBridgeState, watchBridge } from "../ipc";

export function ProgramGone() {
  const [gone, setGone] = useState(currentBridgeState() === "gone");
  useEffect(() => watchBridge((s) => setGone(s === "gone")), []);
  if (!gone) return null;
  return (
    <div class="db-notice" role="status" data-testid="program-gone">
      Quorlen is not running: it was closed or has stopped. This page keeps what it showed and loads again when Quorlen is back.
    </div>
  );
}
