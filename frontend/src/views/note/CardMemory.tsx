// A card's place in the memory: leave it out (or take it back), and its passages' tags with their
// strength, which the user can correct or suppress.
import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import type { ChunkWithTags } from "../../api";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { showError } from "../../components/Toasts";
import type { NoteMemory } from "../../stores/memory";

export const MemoryContext = createContext<NoteMemory | null>(null);

export function CardMemory({ elementId, showTags = false }: { elementId: string; showTags?: boolean }) {
  const memory = useContext(MemoryContext);
  const [chunks, setChunks] = useState<ChunkWithTags[] | null>(null);
  const [busy, setBusy] = useState(false);
  // A card that opens with its tags shown (the canvas's plain card, whose "Tags" was pressed).
  useEffect(() => {
    if (showTags && memory && !memory.excluded.peek().has(elementId)) void load();
  }, []);
  if (!memory) return null;
  const excluded = memory.excluded.value.has(elementId);
  const stop = (e: Event) => e.stopPropagation();

  const load = () => call("mem_chunk_tags_for_element", { elementId }).then(setChunks, (e) => showError("Could not load the card's tags", e));
  const toggle = async () => {
    setBusy(true);
    try {
      await memory.setExcluded(elementId, !excluded);
      if (chunks) await load();
    } catch (e) {
      showError(excluded ? "Could not return the card to the memory" : "Could not leave the card out of the memory", e);
    } finally {
      setBusy(false);
    }
  };
  const override = (chunkId: string, tagId: string, strength: number) =>
    call("mem_chunk_tag_override", { chunkId, tagId, newStrength: strength, newSource: "user_corrected" })
      .then(load, (e) => showError("Could not change the tag", e));

  return (
    <div class="card-memory" onPointerDown={stop} data-testid="card-memory" data-excluded={excluded ? "true" : "false"}>
      <label class="status">
        <input type="checkbox" checked={excluded} disabled={busy} data-testid="card-exclude" onChange={() => void toggle()} />{" "}
        Leave out of memory
      </label>
      {/* A plain button like the card head's: this one is on every card a canvas mounts. */}
      {!excluded ? (
        <button type="button" class="btn ghost small" onClick={() => (chunks ? setChunks(null) : void load())} data-testid="card-tags-toggle">
          {chunks ? "Hide tags" : "Tags"}
        </button>
      ) : null}
      {chunks && !excluded ? (
        chunks.every((c) => c.tags.length === 0) ? (
          <p class="status">No tags yet.</p>
        ) : (
          <ul class="card-memory-tags">
            {chunks.flatMap((c) => c.tags.map((t) => (
              <li key={`${c.chunkId}:${t.tagId}`} class={t.strength === 0 ? "suppressed" : ""}>
                {t.displayName}{" "}
                <input type="number" min={0} max={1} step={0.05} value={t.strength} aria-label={`Strength of ${t.displayName}`}
                  onChange={(e) => void override(c.chunkId, t.tagId, Number((e.target as HTMLInputElement).value))} />
                {t.strength > 0 ? <Button small variant="ghost" onClick={() => void override(c.chunkId, t.tagId, 0)}>Suppress</Button> : <span class="status"> suppressed</span>}
              </li>
            )))}
          </ul>
        )
      ) : null}
    </div>
  );
}
