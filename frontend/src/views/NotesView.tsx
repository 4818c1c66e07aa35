// Workspaces and their notes: made, renamed, moved under another note and deleted here, and
// found by a search over titles and card text.
import { useEffect, useState } from "preact/hooks";
import type { Note, NoteHit, NoteType, Workspace } from "../api";
import { call } from "../ipc";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { EmptyState } from "../components/EmptyState";
import { List, ListItem } from "../components/List";
import { AskNotes } from "../components/AskNotes";
import { Loadable } from "../components/Loadable";
import { showError } from "../components/Toasts";
import { navigate, routeHref } from "../router";
import {
  createNote, createWorkspace, deleteNote, deleteWorkspace, loadWorkspaces, moveNote, noteTree, notes, possibleParents,
  renameNote, renameWorkspace, selectWorkspace, selectedWorkspaceId, workspaces, type NoteNode,
} from "../stores/library";

type Pending =
  | { kind: "rename-workspace"; workspace: Workspace }
  | { kind: "delete-workspace"; workspace: Workspace }
  | { kind: "rename-note"; note: Note }
  | { kind: "move-note"; note: Note }
  | { kind: "delete-note"; note: Note };

function RenameForm({ initial, onSave, onCancel }: { initial: string; onSave: (v: string) => Promise<void>; onCancel: () => void }) {
  const [value, setValue] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <form class="field" onSubmit={async (e) => {
      e.preventDefault();
      if (!value.trim()) { setError("Enter a name."); return; }
      setBusy(true);
      try { await onSave(value.trim()); } catch (err) { showError("Could not rename", err); } finally { setBusy(false); }
    }}>
      <input aria-label="New name" data-testid="rename-input" value={value} autoFocus aria-invalid={Boolean(error)}
        onInput={(e) => { setValue((e.target as HTMLInputElement).value); setError(null); }} />
      {error ? <span class="field-error" role="alert">{error}</span> : null}
      <div class="dialog-actions">
        <Button onClick={onCancel}>Cancel</Button>
        <Button type="submit" variant="primary" busy={busy} data-testid="rename-save">Save</Button>
      </div>
    </form>
  );
}

function NoteBranch({ node, depth, onAction }: { node: NoteNode; depth: number; onAction: (p: Pending) => void }) {
  const n = node.note;
  return (
    <>
      <ListItem testId="note-item" actions={<>
        <Button variant="ghost" small title="Rename" aria-label={`Rename ${n.title}`} onClick={() => onAction({ kind: "rename-note", note: n })}>✎</Button>
        <Button variant="ghost" small title="Move under another note" aria-label={`Move ${n.title}`} onClick={() => onAction({ kind: "move-note", note: n })}>↳</Button>
        <Button variant="ghost danger" small title="Delete" aria-label={`Delete ${n.title}`} onClick={() => onAction({ kind: "delete-note", note: n })}>✕</Button>
      </>}>
        <span style={{ paddingLeft: `${depth * 16}px` }}>
          <a href={routeHref({ view: "notes", id: n.id })}>{n.title || "Untitled note"}</a>
          <span class="meta"> · {n.noteType}</span>
        </span>
      </ListItem>
      {node.children.map((c) => <NoteBranch key={c.note.id} node={c} depth={depth + 1} onAction={onAction} />)}
    </>
  );
}

function Search() {
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<NoteHit[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    if (!query.trim()) { setHits(null); return; }
    let stale = false;
    const t = setTimeout(() => {
      call("nc_search_notes_with_content", { query, limit: 25 })
        .then((r) => { if (!stale) { setHits(r); setError(null); } })
        .catch((e) => { if (!stale) setError(e); });
    }, 200);
    return () => { stale = true; clearTimeout(t); };
  }, [query]);
  return (
    <div class="panel">
      <h2>Search</h2>
      <input type="search" placeholder="Search note titles and card text" aria-label="Search notes" data-testid="note-search"
        style={{ width: "100%" }} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      {error ? <div class="error-box" role="alert">Search failed: {String(error)}</div> : null}
      {hits ? (
        hits.length ? (
          <List label="Search results" class="search-results" testId="search-results">
            {hits.map((h) => <ListItem key={h.id}><a href={routeHref({ view: "notes", id: h.id })}>{h.title || "Untitled note"}</a></ListItem>)}
          </List>
        ) : <p class="status" data-testid="search-empty">No note matches “{query}”.</p>
      ) : null}
    </div>
  );
}

export function NotesView() {
  const [pending, setPending] = useState<Pending | null>(null);
  const [wsName, setWsName] = useState("");
  const [title, setTitle] = useState("");
  const [type, setType] = useState<NoteType>("canvas");
  const [parent, setParent] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => { void loadWorkspaces(); }, []);

  const close = () => setPending(null);
  const run = async (what: string, fn: () => Promise<unknown>) => {
    try { await fn(); close(); } catch (e) { showError(what, e); }
  };
  const noteList = notes.value.status === "ready" ? notes.value.value : [];

  return (
    <div class="view" data-testid="notes-view">
      <div class="view-header"><h1>Notes</h1></div>
      <div class="notes-layout">
        <div class="panel">
          <h2>Workspaces</h2>
          <Loadable state={workspaces.value} label="the workspaces" isEmpty={(l) => !l.length}
            empty={<p class="status">No workspace yet: add one, or add a note and one is made for it.</p>}>
            {(list) => (
              <List label="Workspaces" testId="workspace-list">
                {list.map((w) => (
                  <ListItem key={w.id} selected={w.id === selectedWorkspaceId.value} actions={<>
                    <Button variant="ghost" small aria-label={`Rename ${w.name}`} title="Rename" onClick={() => setPending({ kind: "rename-workspace", workspace: w })}>✎</Button>
                    <Button variant="ghost danger" small aria-label={`Delete ${w.name}`} title="Delete" onClick={() => setPending({ kind: "delete-workspace", workspace: w })}>✕</Button>
                  </>}>
                    <button type="button" class="linkish" onClick={() => selectWorkspace(w.id)}>{w.name || "Untitled workspace"}</button>
                  </ListItem>
                ))}
              </List>
            )}
          </Loadable>
          <form class="inline-form" style={{ marginTop: "8px" }} onSubmit={async (e) => {
            e.preventDefault();
            if (!wsName.trim()) return;
            try { await createWorkspace(wsName.trim()); setWsName(""); } catch (err) { showError("Could not add the workspace", err); }
          }}>
            <input type="text" placeholder="New workspace" aria-label="New workspace name" data-testid="workspace-name"
              value={wsName} onInput={(e) => setWsName((e.target as HTMLInputElement).value)} />
            <Button type="submit" disabled={!wsName.trim()}>Add</Button>
          </form>
        </div>
        <div style={{ display: "flex", flexDirection: "column", gap: "12px", minWidth: 0 }}>
          <div class="panel">
            <h2>Notes</h2>
            <Loadable state={notes.value} label="the notes" isEmpty={(l) => !l.length}
              empty={<EmptyState title="No notes here yet" testId="notes-empty">Give your first note a title below.</EmptyState>}>
              {(list) => (
                <List label="Notes" testId="note-list" class="note-tree">
                  {noteTree(list).map((n) => <NoteBranch key={n.note.id} node={n} depth={0} onAction={setPending} />)}
                </List>
              )}
            </Loadable>
            <form class="inline-form" style={{ marginTop: "8px" }} onSubmit={async (e) => {
              e.preventDefault();
              setBusy(true);
              try {
                const note = await createNote(title.trim(), type, parent || undefined);
                setTitle("");
                navigate({ view: "notes", id: note.id });
              } catch (err) { showError("Could not add the note", err); } finally { setBusy(false); }
            }}>
              <input type="text" placeholder="New note title" aria-label="New note title" data-testid="note-title"
                value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
              <select aria-label="Layout" data-testid="note-type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value as NoteType)}>
                <option value="canvas">Canvas</option>
                <option value="page">Page</option>
              </select>
              {noteList.length ? (
                <select aria-label="Inside" value={parent} onChange={(e) => setParent((e.target as HTMLSelectElement).value)}>
                  <option value="">At the top</option>
                  {noteList.map((n) => <option key={n.id} value={n.id}>Inside {n.title || "Untitled note"}</option>)}
                </select>
              ) : null}
              <Button type="submit" variant="primary" busy={busy} data-testid="create-note">Add note</Button>
            </form>
          </div>
          <Search />
          <AskNotes notes={noteList} />
        </div>
      </div>

      <Dialog title={pending?.kind === "rename-workspace" ? "Rename workspace" : "Rename note"}
        open={pending?.kind === "rename-workspace" || pending?.kind === "rename-note"} onClose={close} testId="rename-dialog">
        {pending?.kind === "rename-workspace" ? (
          <RenameForm initial={pending.workspace.name} onCancel={close} onSave={(v) => run("Could not rename the workspace", () => renameWorkspace(pending.workspace.id, v))} />
        ) : pending?.kind === "rename-note" ? (
          <RenameForm initial={pending.note.title} onCancel={close} onSave={(v) => run("Could not rename the note", () => renameNote(pending.note.id, v))} />
        ) : null}
      </Dialog>
      <Dialog title="Move note" open={pending?.kind === "move-note"} onClose={close} testId="move-dialog">
        {pending?.kind === "move-note" ? (() => {
          const choices = possibleParents(noteList, pending.note.id);
          return (
            <>
              <p>Put “{pending.note.title || "Untitled note"}” inside:</p>
              {choices.length ? (
                <List label="Possible parents">
                  {choices.map((n) => (
                    <ListItem key={n.id} selected={n.id === pending.note.parentId}
                      actions={<Button small onClick={() => run("Could not move the note", () => moveNote(pending.note.id, n.id))}>Move here</Button>}>
                      {n.title || "Untitled note"}
                    </ListItem>
                  ))}
                </List>
              ) : <p class="status">There is no other note in this workspace to move it into.</p>}
              <div class="dialog-actions"><Button onClick={close}>Cancel</Button></div>
            </>
          );
        })() : null}
      </Dialog>
      <Dialog title={pending?.kind === "delete-workspace" ? "Delete workspace?" : "Delete note?"}
        open={pending?.kind === "delete-workspace" || pending?.kind === "delete-note"} onClose={close} testId="delete-dialog">
        <p>
          {pending?.kind === "delete-workspace" ? `“${pending.workspace.name}” will be removed from the list.` : null}
          {pending?.kind === "delete-note" ? `“${pending.note.title || "Untitled note"}” and its cards will be removed from the list.` : null}
        </p>
        <div class="dialog-actions">
          <Button onClick={close}>Cancel</Button>
          <Button variant="danger primary" data-testid="confirm-delete" onClick={() => {
            if (pending?.kind === "delete-workspace") void run("Could not delete the workspace", () => deleteWorkspace(pending.workspace.id));
            if (pending?.kind === "delete-note") void run("Could not delete the note", () => deleteNote(pending.note.id));
          }}>Delete</Button>
        </div>
      </Dialog>
    </div>
  );
}
