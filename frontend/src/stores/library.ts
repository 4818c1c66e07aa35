// Workspaces and the notes in them, fed by the content commands.
import { signal } from "@preact/signals";
import type { Note, NoteType, Workspace } from "../api";
import { call } from "../ipc";
import type { LoadState } from "../components/Loadable";

const SELECTED_KEY = "quorlen.workspace";

export const workspaces = signal<LoadState<Workspace[]>>({ status: "loading" });
export const selectedWorkspaceId = signal<string | null>(readSelected());
export const notes = signal<LoadState<Note[]>>({ status: "loading" });

function readSelected(): string | null {
  try {
    return localStorage.getItem(SELECTED_KEY);
  } catch {
    return null;
  }
}

export function selectWorkspace(id: string | null): void {
  selectedWorkspaceId.value = id;
  try {
    if (id) localStorage.setItem(SELECTED_KEY, id);
  } catch {
    // the choice is only a convenience
  }
  void loadNotes();
}

export async function loadWorkspaces(): Promise<void> {
  if (workspaces.value.status !== "ready") workspaces.value = { status: "loading" };
  try {
    const all = await call("list_workspaces");
    workspaces.value = { status: "ready", value: all };
    const selected = selectedWorkspaceId.value;
    if (!selected || !all.some((w) => w.id === selected)) selectWorkspace(all[0]?.id ?? null);
    else await loadNotes();
  } catch (e) {
    workspaces.value = { status: "error", error: e };
  }
}

export async function loadNotes(): Promise<void> {
  const ws = selectedWorkspaceId.value;
  if (!ws) {
    notes.value = { status: "ready", value: [] };
    return;
  }
  if (notes.value.status !== "ready") notes.value = { status: "loading" };
  try {
    const list = await call("list_notes", { workspaceId: ws });
    if (selectedWorkspaceId.value === ws) notes.value = { status: "ready", value: list };
  } catch (e) {
    notes.value = { status: "error", error: e };
  }
}

export async function createWorkspace(name: string): Promise<Workspace> {
  const ws = await call("create_workspace", { input: { name } });
  selectedWorkspaceId.value = ws.id;
  await loadWorkspaces();
  selectWorkspace(ws.id);
  return ws;
}

export async function renameWorkspace(id: string, name: string): Promise<void> {
  await call("update_workspace", { input: { id, name } });
  await loadWorkspaces();
}

export async function deleteWorkspace(id: string): Promise<void> {
  await call("delete_workspace", { id });
  if (selectedWorkspaceId.value === id) selectedWorkspaceId.value = null;
  await loadWorkspaces();
}

export async function createNote(title: string, noteType: NoteType, parentId?: string): Promise<Note> {
  let ws = selectedWorkspaceId.value;
  if (!ws) ws = (await createWorkspace("My workspace")).id;
  const note = await call("create_note", {
    input: { workspaceId: ws, title, noteType, pageColumnCount: noteType === "page" ? 2 : null, ...(parentId ? { parentId } : {}) },
  });
  await loadNotes();
  return note;
}

export async function renameNote(id: string, title: string): Promise<Note> {
  const note = await call("update_note", { input: { id, title } });
  await loadNotes();
  return note;
}

export async function moveNote(id: string, parentId: string): Promise<void> {
  await call("update_note", { input: { id, parentId } });
  await loadNotes();
}

export async function deleteNote(id: string): Promise<void> {
  await call("delete_note", { id });
  await loadNotes();
}

export interface NoteNode { note: Note; children: NoteNode[] }

// The notes as a tree by their parent; a note whose parent is not in the list (deleted, or in
// another workspace) is shown at the top level so it never disappears.
export function noteTree(list: Note[]): NoteNode[] {
  const byId = new Map(list.map((n) => [n.id, { note: n, children: [] as NoteNode[] }]));
  const roots: NoteNode[] = [];
  for (const node of byId.values()) {
    const parent = node.note.parentId ? byId.get(node.note.parentId) : undefined;
    if (parent && parent !== node) parent.children.push(node);
    else roots.push(node);
  }
  // A cycle already in the data leaves its members unreachable from the roots: show them too.
  const seen = new Set<string>();
  const visit = (n: NoteNode) => {
    if (seen.has(n.note.id)) return;
    seen.add(n.note.id);
    n.children.forEach(visit);
  };
  roots.forEach(visit);
  for (const node of byId.values()) if (!seen.has(node.note.id)) { roots.push(node); visit(node); }
  return roots;
}

// The notes a note may be moved under: not itself and none of its descendants.
export function possibleParents(list: Note[], id: string): Note[] {
  const below = new Set<string>([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const n of list)
      if (n.parentId && below.has(n.parentId) && !below.has(n.id)) {
        below.add(n.id);
        grew = true;
      }
  }
  return list.filter((n) => !below.has(n.id));
}
