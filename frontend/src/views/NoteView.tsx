// One note: its title, its layout (a free canvas or a page of columns) and its cards, which are
// added, edited in place, renamed, moved, linked and deleted here. Every change is saved by
// itself; the header says whether all is saved.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { NoteType } from "../api";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { EmptyState } from "../components/EmptyState";
import { Loadable } from "../components/Loadable";
import { showError, showToast } from "../components/Toasts";
import { errorText } from "../errors";
import { call } from "../ipc";
import { routeHref } from "../router";
import { NOTE_MISSING, NoteSession, type CardModel } from "../stores/note-session";
import { Canvas, openingArea } from "./note/Canvas";
import { Page } from "./note/Page";
import { LinkDialog } from "./note/LinkDialog";
import { LayoutPicker } from "./note/LayoutPicker";
import { cardLabel } from "./note/CardView";
import { DeleteMeetingDialog, deleteMeeting } from "./meeting/delete";
import { MemoryContext } from "./note/CardMemory";
import { MemoryPanel } from "./note/MemoryPanel";
import { NoteMemory } from "../stores/memory";

const SAVE_TEXT = { saved: "All changes saved", pending: "Unsaved changes…", saving: "Saving…", failed: "Not saved" } as const;

// The note's first answer carries the documents of the cards its canvas shows first; the
// others follow.
const openSession = (id: string) => new NoteSession(id, call, undefined, openingArea());

export function NoteView({ noteId, makeSession = openSession }: { noteId: string; makeSession?: (id: string) => NoteSession }) {
  const session = useMemo(() => makeSession(noteId), [noteId]);
  const memory = useMemo(() => new NoteMemory(noteId), [noteId]);
  const [linking, setLinking] = useState<CardModel | null>(null);
  const [deleting, setDeleting] = useState<CardModel | null>(null);
  const [newTitle, setNewTitle] = useState("");
  const [adding, setAdding] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [pickingLayout, setPickingLayout] = useState(false);

  useEffect(() => {
    void session.open().then(() => {
      const n = session.recovered.value;
      if (n) showToast(`Recovered ${n} unsaved change${n === 1 ? "" : "s"} from the last session.`);
    });
    const beforeUnload = () => void session.flush();
    window.addEventListener("beforeunload", beforeUnload);
    return () => {
      window.removeEventListener("beforeunload", beforeUnload);
      void session.close();
    };
  }, [session]);
  useEffect(() => {
    void memory.open();
    return () => memory.close();
  }, [memory]);
  // A card's save reaches the memory a moment later; look again once the note has settled.
  const cardCount = session.cards.value.length;
  useEffect(() => { if (session.saveState.value === "saved") memory.refreshSoon(); }, [cardCount, session.saveState.value]);

  const state = session.note.value;
  const missing = state.status === "error" && errorText(state.error) === NOTE_MISSING;
  if (missing)
    return (
      <div class="view">
        <h1>Note</h1>
        <EmptyState title="This note no longer exists." testId="note-missing">
          <p><a href={routeHref({ view: "notes" })}>Back to the notes</a></p>
        </EmptyState>
      </div>
    );

  const addCard = async (e: Event) => {
    e.preventDefault();
    setAdding(true);
    try {
      await session.addCard(newTitle.trim(), null);
      setNewTitle("");
    } catch (err) {
      showError("Could not add the card", err);
    } finally {
      setAdding(false);
    }
  };

  const confirmDelete = async () => {
    const c = deleting;
    setDeleting(null);
    if (!c) return;
    try {
      await session.deleteCard(c.elementId);
      // A meeting's card is the meeting: the dialog said it goes with everything kept of it.
      if (c.kind === "meeting") await deleteMeeting(c.sourceId);
    } catch (err) {
      showError("Could not delete the card", err);
    }
  };

  const saveState = session.saveState.value;
  return (
    <MemoryContext.Provider value={memory}>
    <div class="view" data-testid="note-view">
      <Loadable state={state} label="the note">
        {(note) => (
          <>
            <div class="view-header">
              {renaming ? (
                <input class="title-input" aria-label="Note title" data-testid="note-title-input" value={note.title} autoFocus
                  onBlur={(e) => {
                    setRenaming(false);
                    const t = (e.target as HTMLInputElement).value.trim();
                    if (t !== note.title) session.renameNote(t).catch((err) => showError("Could not rename the note", err));
                  }}
                  onKeyDown={(e) => { if (e.key === "Enter") (e.target as HTMLInputElement).blur(); if (e.key === "Escape") setRenaming(false); }} />
              ) : (
                <h1 onDblClick={() => setRenaming(true)} data-testid="note-heading">{note.title || "Untitled note"}</h1>
              )}
              <Button small onClick={() => setRenaming(true)}>Rename</Button>
              <span class="status" data-testid="save-status" data-state={saveState} role="status">
                {SAVE_TEXT[saveState]}
                {saveState === "failed" ? <> ({session.saveError.value}) <Button small onClick={() => void session.flush()}>Retry</Button></> : null}
              </span>
            </div>
            <div class="toolbar">
              <label>Layout{" "}
                <select data-testid="note-layout" value={note.noteType}
                  onChange={(e) => session.setLayout((e.target as HTMLSelectElement).value as NoteType, note.pageColumnCount).catch((err) => showError("Could not change the layout", err))}>
                  <option value="canvas">Canvas</option>
                  <option value="page">Page</option>
                </select>
              </label>
              {note.noteType === "page" ? (
                <label>Columns{" "}
                  <select data-testid="note-columns" value={String(note.pageColumnCount ?? 2)}
                    onChange={(e) => session.setLayout("page", Number((e.target as HTMLSelectElement).value)).catch((err) => showError("Could not change the columns", err))}>
                    {[1, 2, 3].map((n) => <option key={n} value={String(n)}>{n}</option>)}
                  </select>
                </label>
              ) : (
                <Button small onClick={() => setPickingLayout(true)} data-testid="open-layouts">Layouts…</Button>
              )}
              <form class="inline-form add-card" onSubmit={addCard}>
                <input type="text" placeholder="New card title (optional)" aria-label="New card title" data-testid="card-title-new"
                  value={newTitle} onInput={(e) => setNewTitle((e.target as HTMLInputElement).value)} />
                <Button type="submit" variant="primary" busy={adding} data-testid="add-card">Add card</Button>
              </form>
            </div>
            {session.cards.value.length === 0 ? (
              <EmptyState title="No cards yet" testId="cards-empty">Add a card to start writing.</EmptyState>
            ) : null}
            {note.noteType === "page" ? (
              <Page session={session} columns={Math.max(1, Math.min(3, note.pageColumnCount ?? 2))} onLink={setLinking} onDelete={setDeleting} />
            ) : (
              <Canvas session={session} onLink={setLinking} onDelete={setDeleting} />
            )}
            <LayoutPicker session={session} workspaceId={note.workspaceId ?? null} open={pickingLayout} onClose={() => setPickingLayout(false)} />
            <MemoryPanel memory={memory} />
          </>
        )}
      </Loadable>
      <LinkDialog source={linking} session={session} onClose={() => setLinking(null)} />
      <DeleteMeetingDialog meetingId={deleting?.kind === "meeting" ? deleting.sourceId : null} title={deleting?.kind === "meeting" ? cardLabel(deleting) : ""} open={deleting?.kind === "meeting"}
        onCancel={() => setDeleting(null)} onConfirm={() => void confirmDelete()} testId="delete-card-dialog" />
      <Dialog title="Delete card?" open={deleting !== null && deleting.kind !== "meeting"} onClose={() => setDeleting(null)} testId="delete-card-dialog">
        <p>“{deleting ? cardLabel(deleting) : ""}” and its text will be deleted.</p>
        <div class="dialog-actions">
          <Button onClick={() => setDeleting(null)}>Cancel</Button>
          <Button variant="danger primary" data-testid="confirm-delete" onClick={() => void confirmDelete()}>Delete</Button>
        </div>
      </Dialog>
    </div>
    </MemoryContext.Provider>
  );
}
