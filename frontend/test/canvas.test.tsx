// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { EditorState } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { cardSchema as s } from "../src/editor/schema";
import { RichText } from "../src/editor/RichText";
import { computed, signal } from "@preact/signals";
import type { Link } from "../src/api";
import { NoteSession, type CardModel } from "../src/stores/note-session";
import type { NoteMemory } from "../src/stores/memory";
import { Canvas } from "../src/views/note/Canvas";
import { MemoryContext } from "../src/views/note/CardMemory";
import { CardView } from "../src/views/note/CardView";
import { LinkDialog } from "../src/views/note/LinkDialog";
import { cardContent, cardElement } from "../src/views/note/card-element";
import { fakeBackend } from "./fake-backend";
import { toasts } from "../src/components/Toasts";

afterEach(cleanup);

describe("a card shown without its editor", () => {
  it("has the same text, blocks and marks as the editor shows", () => {
    const link = s.marks.link.create({ href: "https://example.org" });
    const doc = s.node("doc", null, [
      s.node("heading", { level: 3 }, [s.text("Topic")]),
      s.node("bulletList", null, [s.node("listItem", null, [s.node("paragraph", null, [s.text("first "), s.text("bold", [s.marks.bold.create()])])])]),
      s.node("orderedList", null, [s.node("listItem", null, [s.node("paragraph", null, [s.text("code", [s.marks.code.create()])])])]),
      s.node("blockquote", null, [s.node("paragraph", null, [s.text("said", [s.marks.italic.create()]), s.text(" and "), s.text("here", [link])])]),
      s.node("paragraph", null, [s.text("one"), s.node("hardBreak"), s.text("two")]),
    ]);
    const shape = (root: Element) => [...root.querySelectorAll("h3, ul, ol, li, p, blockquote, strong, em, code, a, br:not(.ProseMirror-trailingBreak)")]
      .map((el) => `${el.tagName.toLowerCase()}:${el.textContent}${el.tagName === "A" ? `@${el.getAttribute("href")}` : ""}`);
    const { container } = render(<RichText doc={doc} />);
    const mount = document.createElement("div");
    const view = new EditorView(mount, { state: EditorState.create({ doc }) });
    expect(shape(container)).toEqual(shape(view.dom));
    expect(container.textContent).toBe(view.dom.textContent);
    view.destroy();
  });
});

// A card model with its signals, and a link from card "a" to a card (or, without one, to note n2).
function model(id: string, kind: CardModel["kind"], title: string, body: { doc?: ReturnType<typeof s.node>; text?: string } = {}, links: Link[] = []): CardModel {
  const doc = signal(body.doc ?? null);
  return {
    elementId: id, kind, sourceId: `src-${id}`, title: signal(title), body: doc, bodyPending: signal(false), doc: computed(() => doc.value),
    bodyText: signal(body.text ?? null), box: signal({ x: 0, y: 0, width: 240, height: 150, zIndex: 0 }),
    page: signal({ id: null, column: 0, order: 0 }), links: signal(links),
  };
}
const link = (id: string, target: string | null): Link => ({ id, sourceElementId: "a", targetKind: target ? "element" : "note", targetNoteId: "n2", targetElementId: target, label: null, createdAt: 0 });

describe("a canvas card shown as plain elements", () => {
  // An element's tag, attributes (classes as a set), checked state and children, text merged.
  const shape = (n: Node): unknown => {
    if (n.nodeType !== 1) return n.textContent;
    const e = n as HTMLElement;
    const attrs = Object.fromEntries([...e.attributes].filter((a) => a.name !== "class" && a.name !== "style").map((a) => [a.name, a.value]));
    return { tag: e.tagName, attrs, cls: [...e.classList].sort(), style: e.style.cssText, checked: (e as HTMLInputElement).checked ?? null, children: [...e.childNodes].map(shape) };
  };

  it("has the markup of the card's component for every kind of card, body, link and memory state", () => {
    const doc = s.node("doc", null, [s.node("heading", { level: 3 }, [s.text("Topic")]), s.node("paragraph", null, [s.text("bold", [s.marks.bold.create()])])]);
    const target = model("b", "card", "Target");
    const cards = [
      model("a", "card", "Doc card", { doc }, [link("l1", "b"), link("l2", null)]),
      model("c", "card", "  ", { text: "first line\nsecond" }),
      model("d", "card", ""),
      model("e", "meeting", "Weekly"),
      model("f", "other", "Something"),
      target,
    ];
    const session = { cards: signal(cards), focusCard: signal(null) } as unknown as NoteSession;
    for (const excluded of [null, false, true]) {
      const memory = excluded === null ? null : ({ excluded: signal(new Set(excluded ? cards.map((c) => c.elementId) : [])) } as unknown as NoteMemory);
      for (const card of cards) {
        const { container } = render(
          <MemoryContext.Provider value={memory}>
            <CardView card={card} session={session} onLink={() => {}} onDelete={() => {}} style={{ width: "240px", height: "150px" }}>
              <div class="resize-handle" title="Resize" aria-hidden="true" />
            </CardView>
          </MemoryContext.Provider>,
        );
        const plain = cardElement(card, cardContent(card, session, card.kind === "card" ? excluded : null));
        const component = container.querySelector("[data-testid=card]")!;
        component.normalize();
        plain.normalize();
        expect(shape(plain), `${card.elementId}, memory ${excluded}`).toEqual(shape(component));
        cleanup();
      }
    }
  });
});

describe("renaming a card", () => {
  it("keeps what is typed when the card renders again before it is committed", async () => {
    const card = model("a", "card", "Old");
    const renameCard = vi.fn(async () => undefined);
    const session = { cards: signal([card]), focusCard: signal(null), renameCard } as unknown as NoteSession;
    const { container } = render(<CardView card={card} session={session} onLink={() => {}} onDelete={() => {}} start="rename" />);
    const input = container.querySelector<HTMLInputElement>("[data-testid=card-title-input]")!;
    input.value = "New";
    fireEvent.input(input);
    // A link arriving renders the card again while the field still has the focus.
    act(() => { card.links.value = [link("l1", null)]; });
    expect(container.querySelector<HTMLInputElement>("[data-testid=card-title-input]")!.value).toBe("New");
    fireEvent.blur(input);
    await waitFor(() => expect(renameCard).toHaveBeenCalledWith("a", "New"));
  });
});

describe("editing a card whose document is still to come", () => {
  const pendingCard = () => {
    const card = model("a", "card", "A", { text: "stored" });
    card.bodyPending.value = true;
    let arrived = () => {};
    const loadBodies = vi.fn(() => new Promise<void>((resolve) => { arrived = resolve; }));
    const session = { cards: signal([card]), focusCard: signal(null), loadBodies } as unknown as NoteSession;
    const { container } = render(<CardView card={card} session={session} onLink={() => {}} onDelete={() => {}} start="edit" />);
    return { card, loadBodies, container, arrived: () => arrived() };
  };

  it("asks for the document and opens the editor on it once it is here", async () => {
    const stored = s.node("doc", null, [s.node("paragraph", null, [s.text("stored", [s.marks.bold.create()])])]);
    const { card, loadBodies, container, arrived } = pendingCard();
    expect(loadBodies).toHaveBeenCalledWith(["a"]);
    expect(container.querySelector("[data-testid=card-editor]")).toBeNull();
    expect(container.querySelector("[data-testid=card-body]")!.textContent).toBe("stored");
    act(() => {
      card.body.value = stored;
      card.bodyPending.value = false;
      arrived();
    });
    await waitFor(() => expect(container.querySelector("[data-testid=card-editor] strong")?.textContent).toBe("stored"));
  });

  it("says so, and opens no editor, when the document cannot be read", async () => {
    toasts.value = [];
    const { container, arrived } = pendingCard();
    await act(async () => arrived());
    await waitFor(() => expect(toasts.value.map((t) => t.text)).toEqual(["Could not open the card for editing: its text could not be read"]));
    expect(container.querySelector("[data-testid=card-editor]")).toBeNull();
    expect(container.querySelector("[data-testid=card-body]")!.textContent).toBe("stored");
  });
});

// A note of 100 cards in a 10 by 10 grid, 300 px apart, on a canvas that shows 800 by 600 px.
function bigNote() {
  const ids = Array.from({ length: 100 }, (_, i) => `e${i}`);
  const api = (async (command: string, args: any = {}) => {
    switch (command) {
      case "get_note": return { id: "n1", workspaceId: "w", parentId: null, title: "Big", sortOrder: 0, createdAt: "", updatedAt: "", deletedAt: null, noteType: "canvas", pageColumnCount: null };
      case "nc_list_recovery_journals": return [];
      case "list_cards_on_note": return ids.map((id, i) => ({ elementId: id, elementType: "note_card", sourceId: `c-${id}`,
        box: { x: (i % 10) * 300, y: Math.floor(i / 10) * 300, width: 260, height: 180, zIndex: i }, page: null,
        noteCard: { title: `Card ${id.slice(1)}`, bodyJson: null, bodyText: "text" } }));
      case "nc_list_outgoing_links_for_elements": return [];
      default: throw `Command ${command} not found`;
    }
  }) as any;
  return new NoteSession("n1", api, 5);
}

describe("a canvas of many cards", () => {
  const size = (prop: "clientWidth" | "clientHeight", px: number) =>
    Object.defineProperty(HTMLElement.prototype, prop, { configurable: true, get() { return this.classList.contains("canvas") ? px : 0; } });
  afterEach(() => {
    delete (HTMLElement.prototype as any).clientWidth;
    delete (HTMLElement.prototype as any).clientHeight;
  });

  it("keeps only the cards in and near the view in the page, follows a scroll, and keeps the focused card", async () => {
    size("clientWidth", 800);
    size("clientHeight", 600);
    const session = bigNote();
    await session.open();
    const { getByTestId, container } = render(<Canvas session={session} onLink={() => {}} onDelete={() => {}} />);
    const shown = () => [...container.querySelectorAll<HTMLElement>("[data-testid=card]")].map((el) => el.dataset.elementId);
    const canvas = getByTestId("canvas");
    expect(canvas.dataset.cards).toBe("100");
    await waitFor(() => expect(shown()).toContain("e0"));
    expect(shown()).not.toContain("e99");
    expect(shown().length).toBeLessThan(50);

    // Focus a button of the first card, then scroll down and right to 1200, 1200.
    const first = container.querySelector<HTMLElement>("[data-element-id=e0] [data-testid=card-link]")!;
    act(() => first.focus());
    fireEvent.focusIn(first);
    act(() => {
      canvas.scrollTop = 1200;
      canvas.scrollLeft = 1200;
      fireEvent.scroll(canvas);
    });
    await waitFor(() => expect(shown()).toContain("e44"));
    // A card just ahead of the view (at 2100, 1200) joins too; those behind it have left.
    await waitFor(() => expect(shown()).toContain("e47"));
    expect(shown()).toContain("e0");
    expect(shown()).not.toContain("e11");
    expect(shown()).not.toContain("e33");

    // A card moved into the view from far away joins it.
    act(() => session.moveCard("e99", { x: 1300, y: 1300 }));
    await waitFor(() => expect(shown()).toContain("e99"));
  });

  it("moves a card by its head only while the press lasts, and never from the head's buttons", async () => {
    size("clientWidth", 800);
    size("clientHeight", 600);
    const session = bigNote();
    await session.open();
    const { container } = render(<Canvas session={session} onLink={() => {}} onDelete={() => {}} />);
    await waitFor(() => expect(container.querySelector("[data-element-id=e0] .card-head")).not.toBeNull());
    const head = container.querySelector<HTMLElement>("[data-element-id=e0] .card-head")!;
    const button = head.querySelector<HTMLElement>("[data-testid=card-link]")!;

    act(() => {
      fireEvent.pointerDown(button, { button: 0, pointerId: 1, clientX: 200, clientY: 10 });
      fireEvent.pointerMove(button, { pointerId: 1, clientX: 260, clientY: 50 });
      fireEvent.pointerUp(button, { pointerId: 1, clientX: 260, clientY: 50 });
    });
    expect(session.card("e0")!.box.value).toMatchObject({ x: 0, y: 0 });

    act(() => {
      fireEvent.pointerDown(head, { button: 0, pointerId: 1, clientX: 100, clientY: 10 });
      fireEvent.pointerMove(head, { pointerId: 1, clientX: 150, clientY: 40 });
      fireEvent.pointerUp(head, { pointerId: 1, clientX: 150, clientY: 40 });
      fireEvent.pointerMove(head, { pointerId: 1, clientX: 400, clientY: 400 });
    });
    expect(session.card("e0")!.box.value).toMatchObject({ x: 50, y: 30 });
  });

  it("answers the presses on its plain cards: link, delete, rename, edit, tags and the memory checkbox", async () => {
    size("clientWidth", 800);
    size("clientHeight", 600);
    const b = fakeBackend({ mem_chunk_tags_for_element: () => [{ chunkId: "k1", tags: [{ tagId: "t1", displayName: "Budget", strength: 0.8 }] }] });
    const session = bigNote();
    await session.open();
    const excluded = signal(new Set<string>());
    const memory = {
      excluded,
      setExcluded: vi.fn(async (id: string, on: boolean) => {
        excluded.value = on ? new Set([id]) : new Set();
      }),
    } as unknown as NoteMemory;
    const onLink = vi.fn();
    const onDelete = vi.fn();
    const { container } = render(
      <MemoryContext.Provider value={memory}><Canvas session={session} onLink={onLink} onDelete={onDelete} /></MemoryContext.Provider>,
    );
    const inCard = (id: string, sel: string) => container.querySelector<HTMLElement>(`[data-element-id=${id}] ${sel}`);
    await waitFor(() => expect(inCard("e2", "[data-testid=card-body]")).not.toBeNull());

    fireEvent.click(inCard("e0", "[data-testid=card-link]")!);
    fireEvent.click(inCard("e1", "[data-testid=card-delete]")!);
    expect(onLink.mock.calls.map(([c]) => c.elementId)).toEqual(["e0"]);
    expect(onDelete.mock.calls.map(([c]) => c.elementId)).toEqual(["e1"]);

    fireEvent.click(inCard("e0", "[data-action=rename]")!);
    await waitFor(() => expect(inCard("e0", "[data-testid=card-title-input]")).not.toBeNull());
    fireEvent.dblClick(inCard("e1", "[data-testid=card-title]")!);
    await waitFor(() => expect(inCard("e1", "[data-testid=card-title-input]")).not.toBeNull());
    fireEvent.click(inCard("e2", "[data-testid=card-body] .plain")!);
    await waitFor(() => expect(inCard("e2", "[data-testid=card-editor]")).not.toBeNull());
    fireEvent.click(inCard("e10", "[data-testid=card-tags-toggle]")!);
    await waitFor(() => expect(inCard("e10", ".card-memory-tags")?.textContent).toContain("Budget"));
    expect(b.named("mem_chunk_tags_for_element").map((c) => c.args)).toEqual([{ elementId: "e10" }]);

    // The checkbox of a plain card stays the same element, with the focus, while the card changes.
    const box = inCard("e11", "[data-testid=card-exclude]") as HTMLInputElement;
    box.checked = true;
    fireEvent.change(box);
    await waitFor(() => expect(inCard("e11", "[data-testid=card-memory]")!.dataset.excluded).toBe("true"));
    expect(memory.setExcluded).toHaveBeenCalledWith("e11", true);
    expect(inCard("e11", "[data-testid=card-exclude]")).toBe(box);
    expect(inCard("e11", "[data-testid=card-tags-toggle]")).toBeNull();
    // A change the back end refuses is taken back.
    vi.mocked(memory.setExcluded).mockRejectedValueOnce("database is locked");
    const other = inCard("e12", "[data-testid=card-exclude]") as HTMLInputElement;
    other.checked = true;
    fireEvent.change(other);
    await waitFor(() => expect(other.disabled).toBe(false));
    expect(other.checked).toBe(false);
  });

  it("resizes a card from the grip in its corner, never below the smallest size", async () => {
    size("clientWidth", 800);
    size("clientHeight", 600);
    const session = bigNote();
    await session.open();
    const { container } = render(<Canvas session={session} onLink={() => {}} onDelete={() => {}} />);
    await waitFor(() => expect(container.querySelector("[data-element-id=e0] .resize-handle")).not.toBeNull());
    const grip = container.querySelector<HTMLElement>("[data-element-id=e0] .resize-handle")!;
    const drag = (dx: number, dy: number) => {
      fireEvent.pointerDown(grip, { button: 0, pointerId: 1, clientX: 250, clientY: 170 });
      fireEvent.pointerMove(grip, { pointerId: 1, clientX: 250 + dx, clientY: 170 + dy });
      fireEvent.pointerUp(grip, { pointerId: 1, clientX: 250 + dx, clientY: 170 + dy });
    };
    act(() => drag(40, 30));
    expect(session.card("e0")!.box.value).toMatchObject({ x: 0, y: 0, width: 300, height: 210 });
    await waitFor(() => expect(container.querySelector<HTMLElement>("[data-element-id=e0]")!.style.width).toBe("300px"));
    act(() => drag(-1000, -1000));
    expect(session.card("e0")!.box.value).toMatchObject({ x: 0, y: 0, width: 160, height: 90 });
  });
});

describe("the link dialog", () => {
  it("says its note list is busy until the search answers, and takes no second press while a link is made", async () => {
    let answer: ((hits: unknown) => void) | null = null;
    fakeBackend({ nc_search_notes_for_linking: () => new Promise((r) => { answer = r; }) });
    const made: (() => void)[] = [];
    const asked: unknown[] = [];
    const groceries = model("a", "card", "Groceries");
    const session = {
      noteId: "n1",
      cards: signal([groceries, model("b", "card", "Shops")]),
      link: (source: string, target: unknown) => {
        asked.push([source, target]);
        return new Promise((r) => made.push(() => r({})));
      },
    } as unknown as NoteSession;
    const closed = vi.fn();
    const { container } = render(<LinkDialog source={groceries} session={session} onClose={closed} />);
    const notes = container.querySelector('ul[aria-label="Notes"]')!;
    await waitFor(() => expect(answer).not.toBeNull());
    expect(notes.getAttribute("aria-busy")).toBe("true");
    await act(async () => answer!([{ id: "n2", title: "Menu" }]));
    await waitFor(() => expect(notes.hasAttribute("aria-busy")).toBe(false));

    const shops = container.querySelector<HTMLButtonElement>('button[data-element-id="b"]')!;
    const menu = container.querySelector<HTMLButtonElement>('button[data-note-id="n2"]')!;
    await act(async () => { fireEvent.click(shops); });
    expect([shops.disabled, menu.disabled]).toEqual([true, true]);
    expect(asked).toEqual([["a", { kind: "element", targetNoteId: "n1", targetElementId: "b" }]]);
    await act(async () => made[0]());
    expect(closed).toHaveBeenCalledTimes(1);
  });
});
