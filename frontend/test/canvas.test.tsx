// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { EditorState } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { cardSchema as s } from "../src/editor/schema";
import { RichText } from "../src/editor/RichText";
import { NoteSession } from "../src/stores/note-session";
import { Canvas } from "../src/views/note/Canvas";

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

// A note of 100 cards in a 10 by 10 grid, 300 px apart, on a canvas that shows 800 by 600 px.
function bigNote() {
  const ids = Array.from({ length: 100 }, (_, i) => `e${i}`);
  const api = (async (command: string, args: any = {}) => {
    switch (command) {
      case "get_note": return { id: "n1", workspaceId: "w", parentId: null, title: "Big", sortOrder: 0, createdAt: "", updatedAt: "", deletedAt: null, noteType: "canvas", pageColumnCount: null };
      case "nc_list_recovery_journals": return [];
      case "list_elements_on_note": return ids.map((id) => ({ id, ownerNoteId: "n1", elementType: "note_card", sourceId: `c-${id}`, createdAt: "", updatedAt: "", deletedAt: null }));
      case "list_canvas_positions": return ids.map((id, i) => ({ id: `p-${id}`, elementId: id, noteId: "n1", x: (i % 10) * 300, y: Math.floor(i / 10) * 300, width: 260, height: 180, zIndex: i }));
      case "list_page_elements": return [];
      case "get_note_card": return { id: args.id, title: `Card ${args.id.slice(3)}`, bodyJson: null, bodyText: "text", conversationId: null, createdAt: "", updatedAt: "", deletedAt: null };
      case "nc_list_outgoing_links": return [];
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
