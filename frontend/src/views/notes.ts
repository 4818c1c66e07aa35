// Workspaces and their notes; a note shows its cards as a free canvas or as a page of columns.
import { invoke } from "../ipc";
import { h, clear, showError, errorText } from "../dom";
import { load } from "../capabilities";

interface Workspace { id: string; name: string }
interface Note { id: string; workspaceId: string; title: string; noteType: string; pageColumnCount: number | null }
interface NoteCard { id: string; title: string; bodyText: string | null }
interface Element { id: string; elementType: string; sourceId: string }
interface CanvasPosition { elementId: string; x: number; y: number; width: number; height: number; zIndex: number }
interface PageElement { element: Element; pagePosition: { columnIndex: number; orderInColumn: number }; noteCard: NoteCard | null }

let selectedWorkspace: string | null = null;

export async function renderNotes(root: HTMLElement, openNote: (id: string) => void): Promise<void> {
  clear(root);
  root.append(h("h1", {}, "Notes"));
  const wsList = h("ul", { class: "workspaces", "data-testid": "workspace-list" });
  const notesList = h("ul", { class: "notes", "data-testid": "note-list" });
  const wsName = h("input", { type: "text", placeholder: "New workspace", "data-testid": "workspace-name" });
  const noteTitle = h("input", { type: "text", placeholder: "New note title", "data-testid": "note-title" });
  const noteType = h("select", { "data-testid": "note-type" }, h("option", { value: "canvas" }, "Canvas"), h("option", { value: "page" }, "Page"));

  const loadNotes = async () => {
    clear(notesList);
    if (!selectedWorkspace) return;
    try {
      const notes = await load<Note[]>("list_notes", { workspaceId: selectedWorkspace }, []);
      for (const n of notes)
        notesList.append(h("li", {}, h("a", { href: `#note/${n.id}`, onclick: (e) => { e.preventDefault(); openNote(n.id); } }, n.title || "Untitled"), h("small", {}, ` ${n.noteType}`)));
    } catch (e) {
      showError(root, e);
    }
  };

  const loadWorkspaces = async () => {
    clear(wsList);
    try {
      const all = await load<Workspace[]>("list_workspaces", undefined, []);
      if (!selectedWorkspace || !all.some((w) => w.id === selectedWorkspace)) selectedWorkspace = all[0]?.id ?? null;
      for (const w of all)
        wsList.append(h("li", { class: w.id === selectedWorkspace ? "selected" : "" },
          h("button", { type: "button", onclick: async () => { selectedWorkspace = w.id; await loadWorkspaces(); } }, w.name || "Untitled")));
      await loadNotes();
    } catch (e) {
      showError(root, e);
    }
  };

  root.append(
    h("div", { class: "columns" },
      h("section", {}, h("h2", {}, "Workspaces"), wsList,
        h("form", { onsubmit: async (e) => {
          e.preventDefault();
          try {
            const ws = await invoke<Workspace>("create_workspace", { input: { name: (wsName as HTMLInputElement).value } });
            selectedWorkspace = ws.id;
            (wsName as HTMLInputElement).value = "";
            await loadWorkspaces();
          } catch (err) { showError(root, err); }
        } }, wsName, h("button", { type: "submit" }, "Add workspace"))),
      h("section", {}, h("h2", {}, "Notes"), notesList,
        h("form", { onsubmit: async (e) => {
          e.preventDefault();
          try {
            if (!selectedWorkspace) {
              const ws = await invoke<Workspace>("create_workspace", { input: { name: "My workspace" } });
              selectedWorkspace = ws.id;
            }
            const type = (noteType as HTMLSelectElement).value;
            await invoke<Note>("create_note", { input: { workspaceId: selectedWorkspace, title: (noteTitle as HTMLInputElement).value, noteType: type, pageColumnCount: type === "page" ? 1 : null } });
            (noteTitle as HTMLInputElement).value = "";
            await loadWorkspaces();
          } catch (err) { showError(root, err); }
        } }, noteTitle, noteType, h("button", { type: "submit", "data-testid": "create-note" }, "Add note")))));
  await loadWorkspaces();
}

export async function renderNote(root: HTMLElement, noteId: string): Promise<void> {
  clear(root);
  let note: Note;
  try {
    note = await invoke<Note>("get_note", { id: noteId });
  } catch (e) {
    // The back end names the failed lookup when no note has this id.
    if (errorText(e) === "get_note_by_id") root.append(h("h1", {}, "Note"), h("p", { class: "empty", "data-testid": "note-missing" }, "This note no longer exists."));
    else showError(root, e);
    return;
  }
  const body = h("div", { class: "note-body" });
  const layout = h("select", { onchange: async (e) => {
    const type = (e.target as HTMLSelectElement).value;
    try {
      note = await invoke<Note>("update_note_layout", { noteId, noteType: type, pageColumnCount: type === "page" ? note.pageColumnCount ?? 1 : null });
      await draw();
    } catch (err) { showError(root, err); }
  } }, h("option", { value: "canvas", selected: note.noteType === "canvas" }, "Canvas"), h("option", { value: "page", selected: note.noteType === "page" }, "Page"));
  const cardTitle = h("input", { type: "text", placeholder: "Card title" });
  const cardText = h("textarea", { placeholder: "Text" });

  const draw = async () => {
    clear(body);
    try {
      if (note.noteType === "page") {
        const [items, onNote] = await Promise.all([
          invoke<PageElement[]>("list_page_elements", { noteId }),
          invoke<Element[]>("list_elements_on_note", { noteId }),
        ]);
        const count = Math.max(1, note.pageColumnCount ?? 1);
        const cols = Array.from({ length: count }, () => h("div", { class: "page-column" }));
        for (const it of items.sort((a, b) => a.pagePosition.orderInColumn - b.pagePosition.orderInColumn)) {
          const col = cols[Math.min(count - 1, Math.max(0, it.pagePosition.columnIndex))];
          col.append(cardView(it.noteCard, it.element));
        }
        // Cards placed only on the canvas have no page position yet: show them after the others.
        const placed = new Set(items.map((i) => i.element.id));
        for (const el of onNote.filter((e) => !placed.has(e.id))) {
          const card = el.elementType === "note_card" ? await invoke<NoteCard>("get_note_card", { id: el.sourceId }).catch(() => null) : null;
          cols[0].append(cardView(card, el));
        }
        body.append(h("div", { class: "page" }, ...cols));
      } else {
        const [elements, positions, pageItems] = await Promise.all([
          invoke<Element[]>("list_elements_on_note", { noteId }),
          invoke<CanvasPosition[]>("list_canvas_positions", { noteId }),
          invoke<PageElement[]>("list_page_elements", { noteId }),
        ]);
        const canvas = h("div", { class: "canvas" });
        for (const p of positions) {
          const el = elements.find((e) => e.id === p.elementId);
          if (!el) continue;
          let card: NoteCard | null = null;
          if (el.elementType === "note_card") card = await invoke<NoteCard>("get_note_card", { id: el.sourceId }).catch(() => null);
          const view = cardView(card, el);
          view.setAttribute("style", `left:${p.x}px;top:${p.y}px;width:${p.width}px;min-height:${p.height}px;z-index:${p.zIndex}`);
          canvas.append(view);
        }
        // Cards placed only on the page have no canvas position yet: lay them out below the others.
        const placed = new Set(positions.map((p) => p.elementId));
        const bottom = positions.reduce((m, p) => Math.max(m, p.y + p.height), 0);
        let i = 0;
        const unplaced = new Map<string, { el: Element; card: NoteCard | null | undefined }>();
        for (const e of elements) if (!placed.has(e.id)) unplaced.set(e.id, { el: e, card: undefined });
        for (const it of pageItems) if (!placed.has(it.element.id)) unplaced.set(it.element.id, { el: it.element, card: it.noteCard });
        for (const { el, card: known } of unplaced.values()) {
          const card = known !== undefined ? known : el.elementType === "note_card" ? await invoke<NoteCard>("get_note_card", { id: el.sourceId }).catch(() => null) : null;
          const view = cardView(card, el);
          view.setAttribute("style", `left:${24 + (i % 4) * 260}px;top:${bottom + 24 + Math.floor(i / 4) * 180}px;width:240px;min-height:140px`);
          canvas.append(view);
          i++;
        }
        body.append(canvas);
      }
    } catch (e) {
      showError(root, e);
    }
  };

  const addCard = async (e: Event) => {
    e.preventDefault();
    const input = { title: (cardTitle as HTMLInputElement).value, bodyText: (cardText as HTMLTextAreaElement).value };
    try {
      if (note.noteType === "page") {
        const items = await invoke<PageElement[]>("list_page_elements", { noteId });
        const inFirst = items.filter((i) => i.pagePosition.columnIndex === 0).length;
        await invoke("create_note_card_with_page_position", { input, noteId, columnIndex: 0, orderInColumn: inFirst });
      } else {
        const n = body.querySelectorAll(".card").length;
        await invoke("create_note_card", { input, noteId, x: 24 + (n % 4) * 260, y: 24 + Math.floor(n / 4) * 180, width: 240, height: 140, zIndex: n });
      }
      (cardTitle as HTMLInputElement).value = "";
      (cardText as HTMLTextAreaElement).value = "";
      await draw();
    } catch (err) { showError(root, err); }
  };

  root.append(h("h1", {}, note.title || "Untitled"), h("div", { class: "toolbar" }, h("label", {}, "Layout ", layout)),
    h("form", { class: "add-card", onsubmit: addCard }, cardTitle, cardText, h("button", { type: "submit" }, "Add card")), body);
  await draw();
}

function cardView(card: NoteCard | null, el: Element): HTMLElement {
  return h("article", { class: "card" }, h("h3", {}, card?.title || el.elementType), card?.bodyText ? h("p", {}, card.bodyText) : null);
}
