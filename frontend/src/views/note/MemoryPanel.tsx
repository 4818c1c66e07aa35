// The note's memory: a traffic light of how far its content is tagged, with the tagging worker's
// progress, the tags found on its cards (remove, rename, deprecate, merge) and a re-tag.
import { useState } from "preact/hooks";
import type { NoteTagGroup, NoteTagStatus } from "../../api";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { Loadable } from "../../components/Loadable";
import { showError, showToast } from "../../components/Toasts";
import type { NoteMemory } from "../../stores/memory";

const STATE_TEXT = { red: "Not tagged", yellow: "Partly tagged", green: "Tagged" } as const;

function StatusLine({ s }: { s: NoteTagStatus }) {
  return (
    <div class="memory-status" data-testid="memory-status" data-state={s.state}>
      <span class={`memory-light ${s.state}`} aria-hidden="true" />
      <strong>{STATE_TEXT[s.state]}</strong>{" "}
      <span data-testid="memory-counts">
        {s.totalElements} element{s.totalElements === 1 ? "" : "s"}: {s.taggedElements} tagged, {s.untaggedElements} untagged
        {s.staleElements ? `, ${s.staleElements} out of date` : ""}
      </span>
      {s.inProgress ? (
        <span class="status" data-testid="memory-progress">
          {" "}· tagging {s.pendingElements} element{s.pendingElements === 1 ? "" : "s"}
          {s.currentChunkTotal ? ` (chunk ${s.currentChunkDone} of ${s.currentChunkTotal})` : ""}
        </span>
      ) : null}
      {s.hasError ? <span class="error-text"> · tagging failed for some content</span> : null}
    </div>
  );
}

function TagRow({ g, all, memory }: { g: NoteTagGroup; all: NoteTagGroup[]; memory: NoteMemory }) {
  const [open, setOpen] = useState(false);
  const [name, setName] = useState<string | null>(null);
  const run = (what: string, p: Promise<unknown>) => p.then(() => memory.refresh()).catch((e) => showError(`Could not ${what}`, e));
  return (
    <li class="memory-tag" data-testid="memory-tag">
      <div class="memory-tag-head">
        <button type="button" class="linkish" onClick={() => setOpen(!open)} aria-expanded={open}>
          {g.displayName}
        </button>
        <span class="status"> {g.interestDisplayName ? `${g.interestDisplayName} · ` : ""}{g.chunkCount} passage{g.chunkCount === 1 ? "" : "s"}</span>
        <Button small variant="ghost" onClick={() => void run("remove the tag", call("mem_note_remove_tag", { noteId: memory.noteId, tagId: g.tagId }))}>Remove</Button>
        <Button small variant="ghost" onClick={() => setName(g.displayName)}>Rename</Button>
        <Button small variant="ghost" onClick={() => void run("deprecate the tag", call("mem_tags_bulk_deprecate", { tagIds: [g.tagId] }))}>Deprecate</Button>
        {all.length > 1 ? (
          <select aria-label={`Merge ${g.displayName} into`} value=""
            onChange={(e) => {
              const into = (e.target as HTMLSelectElement).value;
              if (into) void run("merge the tags", call("mem_tag_merge", { fromId: g.tagId, intoId: into }));
            }}>
            <option value="">Merge into…</option>
            {all.filter((o) => o.tagId !== g.tagId).map((o) => <option key={o.tagId} value={o.tagId}>{o.displayName}</option>)}
          </select>
        ) : null}
      </div>
      {name !== null ? (
        <form class="inline-form" onSubmit={(e) => {
          e.preventDefault();
          const t = name.trim();
          setName(null);
          if (t && t !== g.displayName) void run("rename the tag", call("mem_tag_rename", { tagId: g.tagId, newDisplayName: t }));
        }}>
          <input aria-label="New tag name" value={name} autoFocus onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <Button small type="submit" variant="primary">Save</Button>
          <Button small onClick={() => setName(null)}>Cancel</Button>
        </form>
      ) : null}
      {open ? (
        <ul class="memory-chunks">
          {g.chunks.map((c) => <li key={c.chunkId}><span class="status">{c.strength.toFixed(2)}</span> {c.text}</li>)}
        </ul>
      ) : null}
    </li>
  );
}

export function MemoryPanel({ memory }: { memory: NoteMemory }) {
  const [depth, setDepth] = useState("5");
  const [busy, setBusy] = useState(false);
  const retag = async () => {
    setBusy(true);
    try {
      const r = await call("mem_ingest_note", { noteId: memory.noteId, depth: Number(depth) });
      showToast(r.jobsEnqueued ? `Tagging ${r.jobsEnqueued} element${r.jobsEnqueued === 1 ? "" : "s"}…` : "Nothing new to tag.");
      await memory.refresh();
    } catch (e) {
      showError("Could not re-tag the note", e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="memory-panel" data-testid="memory-panel" aria-label="Memory">
      <h2>Memory</h2>
      <Loadable state={memory.status.value} label="the memory status">
        {(s) => <StatusLine s={s} />}
      </Loadable>
      <div class="toolbar">
        <label>Tags per passage{" "}
          <select value={depth} onChange={(e) => setDepth((e.target as HTMLSelectElement).value)} data-testid="memory-depth">
            {[1, 2, 3, 4, 5, 6, 7, 8].map((n) => <option key={n} value={String(n)}>{n}</option>)}
          </select>
        </label>
        <Button small busy={busy} onClick={() => void retag()} data-testid="memory-retag">Re-tag note</Button>
      </div>
      <Loadable state={memory.tags.value} label="the note's tags" isEmpty={(t) => t.length === 0}
        empty={<p class="status" data-testid="memory-no-tags">No tags on this note yet.</p>}>
        {(tags) => <ul class="memory-tags">{tags.map((g) => <TagRow key={g.tagId} g={g} all={tags} memory={memory} />)}</ul>}
      </Loadable>
    </section>
  );
}
