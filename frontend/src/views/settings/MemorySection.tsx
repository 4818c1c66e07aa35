// The memory's settings: queue all content for tagging again, for example after the vocabulary changed.
import { useState } from "preact/hooks";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { showError } from "../../components/Toasts";

export function MemorySection() {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const retagAll = async () => {
    setBusy(true);
    setResult(null);
    try {
      const r = await call("mem_retag_all", {});
      setResult(r.jobsEnqueued ? `${r.jobsEnqueued} element${r.jobsEnqueued === 1 ? "" : "s"} queued for tagging.` : "Everything is already queued.");
    } catch (e) {
      showError("Could not queue the content for tagging", e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="field" data-testid="memory-section">
      <p class="hint">Tags every note card, meeting and document again with the current vocabulary. This runs in the background.</p>
      <Button busy={busy} onClick={() => void retagAll()} data-testid="memory-retag-all">Re-tag everything</Button>
      {result ? <p class="status" role="status" data-testid="memory-retag-result">{result}</p> : null}
    </div>
  );
}
