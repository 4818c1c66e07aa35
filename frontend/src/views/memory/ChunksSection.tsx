// The stored memory chunks: previews of the newest ones, and the batch that tags every chunk still
// without tags (the way to tag when tagging is set to run in batches only).
import { useState } from "preact/hooks";
import { call } from "../../ipc";
import type { BatchTagResult, ChunkSample } from "../../api";
import { Button } from "../../components/Button";
import { showError } from "../../components/Toasts";
import { plainKind } from "../../errors";

const SAMPLE_COUNT = 20;

function batchSummary(r: BatchTagResult): string {
  if (r.total === 0) return "Every chunk already has tags.";
  const parts = [`${r.tagged} of ${r.total} chunks tagged`, `${r.skipped} skipped`];
  if (r.failed) parts.push(`${r.failed} failed`);
  const text = parts.join(", ") + ".";
  return r.budgetStopped ? `${text} Stopped at the monthly AI budget.` : text;
}

export function ChunksSection() {
  const [samples, setSamples] = useState<ChunkSample[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [tagging, setTagging] = useState(false);
  const [batch, setBatch] = useState<BatchTagResult | null>(null);

  const loadSamples = async () => {
    setLoading(true);
    try {
      setSamples(await call("mem_sample_chunks", { limit: SAMPLE_COUNT }));
    } catch (e) {
      showError("Could not read the memory's chunks", e);
    } finally {
      setLoading(false);
    }
  };
  const runBatch = async () => {
    setTagging(true);
    setBatch(null);
    try {
      setBatch(await call("tagger_run_batch", {}));
    } catch (e) {
      showError("Batch tagging failed", e);
    } finally {
      setTagging(false);
    }
  };

  return (
    <section class="memory-section" data-testid="memory-chunks">
      <h2>Chunks</h2>
      <div class="toolbar">
        <Button busy={loading} onClick={() => void loadSamples()} data-testid="memory-chunks-load">Show newest chunks</Button>
        <Button busy={tagging} onClick={() => void runBatch()} data-testid="memory-batch-tag">Tag untagged chunks</Button>
      </div>
      {tagging ? <p class="hint" role="status">Tagging chunks one by one; this can take a while.</p> : null}
      {batch ? <p class="status" role="status" data-testid="memory-batch-result">{batchSummary(batch)}</p> : null}
      {samples === null ? null : samples.length === 0 ? (
        <p class="hint" data-testid="memory-chunks-empty">The memory holds no chunks yet.</p>
      ) : (
        <ul class="memory-chunk-list" data-testid="memory-chunks-list">
          {samples.map((s) => (
            <li key={s.chunkId}>
              <strong>{s.elementTitle}</strong> <span class="hint">({plainKind(s.elementKind)})</span>
              <div>{s.textPreview}</div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
