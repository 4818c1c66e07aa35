// Links a card to another card on this note or to a note found by search.
import { useEffect, useState } from "preact/hooks";
import type { NoteHit } from "../../api";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { List, ListItem } from "../../components/List";
import { showError } from "../../components/Toasts";
import type { CardModel, NoteSession } from "../../stores/note-session";
import { cardLabel } from "./CardView";

export function LinkDialog({ source, session, onClose }: { source: CardModel | null; session: NoteSession; onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<NoteHit[]>([]);
  const [searching, setSearching] = useState(false);
  // The link being made: every Link button waits for it, so a second press adds no second link.
  const [making, setMaking] = useState(false);
  useEffect(() => {
    if (!source) return;
    let stale = false;
    setSearching(true);
    const t = setTimeout(() => {
      call("nc_search_notes_for_linking", { query, limit: 20 })
        .then((r) => { if (!stale) setHits(r.filter((h) => h.id !== session.noteId)); })
        .catch(() => { if (!stale) setHits([]); })
        .finally(() => { if (!stale) setSearching(false); });
    }, 150);
    return () => { stale = true; clearTimeout(t); };
  }, [query, source]);
  if (!source) return <Dialog title="Link" open={false} onClose={onClose}>{null}</Dialog>;

  const linked = new Set(source.links.value.map((l) => l.targetElementId ?? `note:${l.targetNoteId}`));
  const others = session.cards.value.filter((c) => c !== source && !linked.has(c.elementId));
  const link = async (target: Parameters<NoteSession["link"]>[1]) => {
    setMaking(true);
    try {
      await session.link(source.elementId, target);
      onClose();
    } catch (e) {
      showError("Could not create the link", e);
    } finally {
      setMaking(false);
    }
  };

  return (
    <Dialog title={`Link “${cardLabel(source)}” to…`} open onClose={onClose} testId="link-dialog">
      <h3>A card on this note</h3>
      {others.length ? (
        <List label="Cards on this note">
          {others.map((c) => (
            <ListItem key={c.elementId} actions={<Button small busy={making} data-element-id={c.elementId}
              onClick={() => link({ kind: "element", targetNoteId: session.noteId, targetElementId: c.elementId })}>Link</Button>}>
              {cardLabel(c)}
            </ListItem>
          ))}
        </List>
      ) : <p class="status">No other card to link to.</p>}
      <h3>A note</h3>
      <input type="search" placeholder="Search notes by title" aria-label="Search notes" value={query}
        onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      <List label="Notes" busy={searching}>
        {hits.filter((h) => !linked.has(`note:${h.id}`)).map((h) => (
          <ListItem key={h.id} actions={<Button small busy={making} data-note-id={h.id} onClick={() => link({ kind: "note", targetNoteId: h.id })}>Link</Button>}>
            {h.title || "Untitled note"}
          </ListItem>
        ))}
      </List>
      <div class="dialog-actions"><Button onClick={onClose}>Cancel</Button></div>
    </Dialog>
  );
}
