import { effect } from "@preact/signals";
import { describe, expect, it, vi } from "vitest";
import { NoteSession } from "../src/stores/note-session";
import { cardSchema as s, docFromStored, docJson, docText } from "../src/editor/schema";
import type { Handler } from "./fake-backend";

const NOTE = { id: "n1", workspaceId: "w", parentId: null, title: "Plan", sortOrder: 0, createdAt: "", updatedAt: "", deletedAt: null, noteType: "canvas", pageColumnCount: null };
const el = (id: string, sourceId = `card-${id}`) => ({ id, ownerNoteId: "n1", elementType: "note_card", sourceId, createdAt: "", updatedAt: "", deletedAt: null });
const card = (id: string, over: Record<string, unknown> = {}) => ({ id, title: "", bodyJson: null, bodyText: null, conversationId: null, createdAt: "", updatedAt: "", deletedAt: null, ...over });
const onNote = (id: string, x: number, y: number, page: { id: string; columnIndex: number; orderInColumn: number } | null, noteCard: ReturnType<typeof card>) =>
  ({ elementId: id, elementType: "note_card", sourceId: `card-${id}`, box: { x, y, width: 200, height: 100, zIndex: 1 }, page, noteCard });

// A small in-memory back end for one note with cards "a" (boxed, on the page) and "b" (boxed only).
function backend(extra: Record<string, Handler> = {}) {
  const log: { command: string; args: any }[] = [];
  const journal: string[] = [];
  const handlers: Record<string, Handler> = {
    get_note: () => NOTE,
    nc_list_recovery_journals: () => (journal.length ? [{ key: "n1", entryCount: journal.length, latestTimestamp: 1 }] : []),
    list_elements_on_note: () => [el("a"), el("b")],
    list_cards_on_note: () => [
      onNote("a", 10, 20, { id: "pp-a", columnIndex: 0, orderInColumn: 0 }, card("card-a", { title: "A", bodyText: "line 1\nline 2" })),
      onNote("b", 300, 20, null, card("card-b", { title: "B" })),
    ],
    nc_list_outgoing_links_for_elements: () => [],
    nc_append_recovery_entry: ({ opJson }) => { journal.push(opJson); return null; },
    nc_consume_recovery_journal: () => { journal.length = 0; return null; },
    nc_batch_update_elements: () => [],
    update_note_card: ({ input }) => card(input.id, input),
    ...extra,
  };
  const api = (async (command: string, args: any = {}) => {
    log.push({ command, args });
    const h = handlers[command];
    if (!h) throw `Command ${command} not found`;
    return h(args);
  }) as any;
  return { api, log, journal, names: () => log.map((l) => l.command) };
}

describe("an open note", () => {
  it("shows every card once, with its page place or one after the placed cards", async () => {
    const b = backend();
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    const [a, bb] = session.cards.value;
    expect(session.note.value.status).toBe("ready");
    expect(a.bodyText.value).toBe("line 1\nline 2");
    expect(a.page.value).toEqual({ id: "pp-a", column: 0, order: 0 });
    expect(bb.title.value).toBe("B");
    expect(bb.page.value).toEqual({ id: null, column: 0, order: 1 });
    expect(bb.box.value).toMatchObject({ x: 300, y: 20 });
  });

  it("reads a card's stored document when it is first needed, and follows an edit", async () => {
    const stored = s.node("doc", null, [s.node("heading", { level: 3 }, [s.text("Stored")])]);
    const page = (id: string, bodyJson: string) => onNote(id, 0, 0, { id: `pp-${id}`, columnIndex: 0, orderInColumn: 0 }, card(`card-${id}`, { bodyJson, bodyText: "plain" }));
    const b = backend({ list_cards_on_note: () => [page("a", docJson(stored)), page("b", "{not json")] });
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    const [a, bb] = session.cards.value;
    expect(a.doc.value!.eq(stored)).toBe(true);
    // A body that is no document of this schema shows as the card's plain text.
    expect(bb.doc.value).toBeNull();
    expect(bb.bodyText.value).toBe("plain");
    const seen: string[] = [];
    const stop = effect(() => void seen.push(a.doc.value!.textContent));
    session.editBody("a", s.node("doc", null, [s.node("paragraph", null, [s.text("edited")])]));
    stop();
    expect(seen).toEqual(["Stored", "edited"]);
  });

  it("journals a change, saves it, then consumes the journal", async () => {
    const b = backend();
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    session.moveCard("a", { x: 55, y: 66 });
    session.editBody("a", s.node("doc", null, [s.node("paragraph", null, [s.text("new")])]));
    expect(session.saveState.value).toBe("pending");
    await session.flush();
    const order = b.names().filter((n) => /recovery_entry|consume_recovery|batch_update|update_note_card/.test(n));
    // One entry for the note, one for the card however many times it changed.
    expect(order.slice(0, 2)).toEqual(["nc_append_recovery_entry", "nc_append_recovery_entry"]);
    expect(order.slice(2)).toEqual(["nc_batch_update_elements", "update_note_card", "nc_consume_recovery_journal"]);
    const entries = b.log.filter((l) => l.command === "nc_append_recovery_entry").map((l) => JSON.parse(l.args.opJson));
    expect(entries[0]).toMatchObject({ op: "set_note_id", payload: "n1" });
    expect(entries[1].payload).toMatchObject({ id: "a", noteId: "n1", type: "text", x: 55, y: 66 });
    expect(JSON.parse(entries[1].payload.payload).content.content[0].content[0].text).toBe("new");
    expect(b.log.find((l) => l.command === "nc_batch_update_elements")!.args.patches).toEqual([{ id: "a", x: 55, y: 66, width: 200, height: 100, zIndex: 1 }]);
    expect(b.log.find((l) => l.command === "update_note_card")!.args.input).toMatchObject({ id: "card-a", bodyText: "new" });
    expect(session.saveState.value).toBe("saved");
  });

  it("journals a moved card with its text, so a replay keeps a card that has plain text alone", async () => {
    const b = backend();
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    session.moveCard("a", { x: 7 });
    await session.flush();
    const entry = b.log.filter((l) => l.command === "nc_append_recovery_entry").map((l) => JSON.parse(l.args.opJson)).at(-1);
    const content = JSON.parse(entry.payload.payload).content;
    expect(docText(docFromStored(JSON.stringify(content), null)!)).toBe("line 1\nline 2");
  });

  it("consumes the journal only after a journal write under way has landed", async () => {
    let land = () => {};
    const b = backend({
      nc_append_recovery_entry: async ({ opJson }) => {
        await new Promise<void>((resolve) => { land = resolve; });
        b.journal.push(opJson);
        return null;
      },
    });
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    session.moveCard("a", { x: 9 });
    // The journal write starts on its own timer; the save comes while it waits.
    await vi.waitFor(() => expect(b.names()).toContain("nc_append_recovery_entry"));
    const saved = session.flush();
    // Every journal write lands, one after another.
    for (let i = 0; i < 10; i++) {
      land();
      await new Promise((r) => setTimeout(r, 1));
    }
    await saved;
    expect(b.names().lastIndexOf("nc_consume_recovery_journal")).toBeGreaterThan(b.names().lastIndexOf("nc_append_recovery_entry"));
    expect(b.journal).toEqual([]);
  });

  it("keeps the journal and the change when the save fails, and saves it on the next try", async () => {
    let fail = true;
    const b = backend({ nc_batch_update_elements: () => { if (fail) throw "database is locked"; return []; } });
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    session.moveCard("b", { x: 1 });
    await session.flush();
    expect(session.saveState.value).toBe("failed");
    expect(session.saveError.value).toBe("database is locked");
    expect(b.journal.length).toBeGreaterThan(0);
    expect(b.names()).not.toContain("nc_consume_recovery_journal");
    fail = false;
    await session.flush();
    expect(session.saveState.value).toBe("saved");
    expect(b.journal).toEqual([]);
  });

  it("replays a journal left over from a crash before it shows the cards, and restores their plain text", async () => {
    const doc = s.node("doc", null, [s.node("paragraph", null, [s.text("recovered")])]);
    const b = backend({
      nc_consume_recovery_journal: ({ accept }) => {
        b.journal.length = 0;
        return accept ? { noteId: "n1", title: null, elements: [{ id: "a", noteId: "n1", type: "text", x: 0, y: 0, width: 1, height: 1, zIndex: 0, payload: JSON.stringify({ content: JSON.parse(docJson(doc)), textAlign: "left" }) }] } : null;
      },
    });
    b.journal.push("{}", "{}");
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    expect(session.recovered.value).toBe(2);
    const consume = b.log.find((l) => l.command === "nc_consume_recovery_journal")!;
    expect(consume.args).toEqual({ key: "n1", accept: true });
    const fix = b.log.find((l) => l.command === "update_note_card")!;
    expect(fix.args.input).toEqual({ id: "card-a", bodyText: "recovered" });
    // The cards shown are those read after the replay (those asked for beside it are dropped).
    expect(b.names().indexOf("update_note_card")).toBeLessThan(b.names().lastIndexOf("list_cards_on_note"));
    expect(b.names().filter((n) => n === "list_cards_on_note")).toHaveLength(2);
  });

  it("renumbers both columns when a card moves between page columns, giving a place to a card that had none", async () => {
    const b = backend({
      create_page_position: ({ elementId, columnIndex, orderInColumn }) => ({ id: `pp-${elementId}`, elementId, noteId: "n1", columnIndex, orderInColumn }),
      batch_update_page_positions: () => [],
    });
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    await session.placeOnPage("a", 1, 0);
    const [a, bb] = session.cards.value;
    expect(a.page.value).toEqual({ id: "pp-a", column: 1, order: 0 });
    expect(bb.page.value).toEqual({ id: "pp-b", column: 0, order: 0 });
    expect(b.log.find((l) => l.command === "create_page_position")!.args).toMatchObject({ elementId: "b", columnIndex: 0, orderInColumn: 0 });
    expect(b.log.find((l) => l.command === "batch_update_page_positions")!.args.updates).toEqual([{ id: "pp-a", columnIndex: 1, orderInColumn: 0 }]);
  });

  it("deletes a card through the journal and drops links that pointed at it", async () => {
    const b = backend({ nc_delete_element: () => null });
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    session.cards.value[1].links.value = [{ id: "l1", sourceElementId: "b", targetKind: "element", targetNoteId: "n1", targetElementId: "a", label: null, createdAt: 0 }];
    await session.deleteCard("a");
    expect(session.cards.value.map((c) => c.elementId)).toEqual(["b"]);
    expect(session.cards.value[0].links.value).toEqual([]);
    const entries = b.log.filter((l) => l.command === "nc_append_recovery_entry").map((l) => JSON.parse(l.args.opJson));
    expect(entries.map((e) => e.op)).toEqual(["set_note_id", "delete_element"]);
    expect(b.names().at(-1)).toBe("nc_consume_recovery_journal");
  });
});

describe("links", () => {
  const asked = (b: ReturnType<typeof backend>) =>
    b.log.filter((l) => l.command === "nc_list_outgoing_links_for_elements").map((l) => l.args.elementIds);

  it("are fetched after the cards are shown, the cards asked for first, and then appear on their cards", async () => {
    const link = { id: "l1", sourceElementId: "b", targetKind: "element" as const, targetNoteId: "n1", targetElementId: "a", label: null, createdAt: 0 };
    const b = backend({ nc_list_outgoing_links_for_elements: ({ elementIds }) => (elementIds.includes("b") ? [link] : []) });
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    expect(session.cards.value).toHaveLength(2);
    expect(b.names()).not.toContain("nc_list_outgoing_links_for_elements");
    session.showing(["b"]);
    await vi.waitFor(() => expect(session.card("b")!.links.value).toEqual([link]));
    await vi.waitFor(() => expect(asked(b)).toEqual([["b"], ["a"]]));
    expect(session.card("a")!.links.value).toEqual([]);
  });

  it("of many cards are asked in batches, each card once, and land on their own cards", async () => {
    const ids = Array.from({ length: 230 }, (_, i) => `e${i}`);
    const link = (source: string, n: number) => ({ id: `l-${source}-${n}`, sourceElementId: source, targetKind: "note" as const, targetNoteId: "n2", targetElementId: null, label: null, createdAt: n });
    const b = backend({
      list_cards_on_note: () => ids.map((id, i) => onNote(id, i * 10, 0, null, card(`c-${id}`))),
      nc_list_outgoing_links_for_elements: ({ elementIds }) => elementIds.flatMap((id: string) => (id === "e7" ? [link(id, 1), link(id, 2)] : id === "e150" ? [link(id, 1)] : [])),
    });
    const session = new NoteSession("n1", b.api, 5);
    await session.open();
    session.showing(["e150"]);
    await vi.waitFor(() => expect(asked(b).flat()).toHaveLength(230));
    expect(asked(b)[0]).toEqual(["e150"]);
    expect(Math.max(...asked(b).map((batch) => batch.length))).toBeLessThanOrEqual(100);
    expect(new Set(asked(b).flat()).size).toBe(230);
    expect(session.card("e7")!.links.value.map((l) => l.id)).toEqual(["l-e7-1", "l-e7-2"]);
    expect(session.card("e150")!.links.value.map((l) => l.id)).toEqual(["l-e150-1"]);
    expect(session.card("e8")!.links.value).toEqual([]);
  });

  it("wait while they are held (the canvas scrolling), then go on with the cards wanted by then", async () => {
    const b = backend();
    const session = new NoteSession("n1", b.api, 5);
    session.holdLinks(150);
    await session.open();
    session.showing(["a"]);
    await new Promise((r) => setTimeout(r, 60));
    expect(b.names()).not.toContain("nc_list_outgoing_links_for_elements");
    session.showing(["b"]);
    await vi.waitFor(() => expect(asked(b)).toEqual([["b"], ["a"]]));
  });
});

describe("documents left out of the note's first answer", () => {
  const AREA = { x: 0, y: 0, width: 500, height: 400 };
  const stored = s.node("doc", null, [s.node("heading", { level: 3 }, [s.text("Stored")])]);
  // Card "a" comes with its document, "b" without it (outside the area), "c" has none to come.
  function withOmitted(extra: Record<string, Handler> = {}) {
    return backend({
      list_cards_on_note: () => [
        onNote("a", 10, 20, null, card("card-a", { bodyJson: docJson(stored), bodyText: "Stored" })),
        onNote("b", 900, 900, null, { ...card("card-b", { bodyText: "Stored" }), bodyJsonOmitted: true } as ReturnType<typeof card>),
        onNote("c", 20, 900, null, card("card-c", { bodyText: "plain" })),
      ],
      list_note_card_documents: ({ ids }) => ids.map((id: string) => ({ id, bodyJson: docJson(stored) })),
      ...extra,
    });
  }
  const docsAsked = (b: ReturnType<typeof backend>) => b.log.filter((l) => l.command === "list_note_card_documents").map((l) => l.args.ids);

  it("are asked for the canvas's first area, then fetched once the cards are shown", async () => {
    const b = withOmitted();
    const session = new NoteSession("n1", b.api, 5, AREA);
    await session.open();
    expect(b.log.find((l) => l.command === "list_cards_on_note")!.args).toEqual({ noteId: "n1", documentsWithin: AREA });
    const [a, bb, c] = session.cards.value;
    expect([a.bodyPending.value, bb.bodyPending.value, c.bodyPending.value]).toEqual([false, true, false]);
    // Meanwhile the card shows its plain text and takes no edit.
    expect(bb.doc.value).toBeNull();
    session.editBody("b", s.node("doc", null, [s.node("paragraph", null, [s.text("lost")])]));
    expect(session.saveState.value).toBe("saved");
    session.showing(["b"]);
    await vi.waitFor(() => expect(bb.bodyPending.value).toBe(false));
    expect(bb.doc.value!.eq(stored)).toBe(true);
    expect(docsAsked(b)).toEqual([["card-b"]]);
  });

  it("are read before a moved card is journaled, so that a replay keeps its document", async () => {
    const b = withOmitted();
    const session = new NoteSession("n1", b.api, 5, AREA);
    await session.open();
    session.moveCard("b", { x: 1 });
    await session.flush();
    const entry = b.log.filter((l) => l.command === "nc_append_recovery_entry").map((l) => JSON.parse(l.args.opJson)).at(-1);
    expect(docFromStored(JSON.stringify(JSON.parse(entry.payload.payload).content), null)!.eq(stored)).toBe(true);
    expect(b.names().indexOf("list_note_card_documents")).toBeLessThan(b.names().indexOf("nc_append_recovery_entry"));
  });

  it("leave a card out of the journal when they cannot be read, while its box is still saved", async () => {
    const b = withOmitted({ list_note_card_documents: () => { throw "database is locked"; } });
    const session = new NoteSession("n1", b.api, 5, AREA);
    await session.open();
    session.moveCard("b", { x: 1 });
    await session.flush();
    const entries = b.log.filter((l) => l.command === "nc_append_recovery_entry").map((l) => JSON.parse(l.args.opJson));
    expect(entries.filter((e) => e.op === "upsert_element")).toEqual([]);
    expect(b.log.find((l) => l.command === "nc_batch_update_elements")!.args.patches).toMatchObject([{ id: "b", x: 1 }]);
    expect(session.card("b")!.bodyPending.value).toBe(true);
    expect(session.saveState.value).toBe("saved");
  });

  it("are all read before a page note shows", async () => {
    const b = withOmitted({ get_note: () => ({ ...NOTE, noteType: "page" }) });
    const session = new NoteSession("n1", b.api, 5, AREA);
    await session.open();
    expect(session.cards.value.map((c) => c.bodyPending.value)).toEqual([false, false, false]);
    expect(docsAsked(b)).toEqual([["card-b"]]);
  });
});

describe("a new card's place", () => {
  it("is the first grid place no card covers", async () => {
    const { freeBox, defaultBox } = await import("../src/stores/note-session");
    expect(freeBox([])).toEqual(defaultBox(0));
    // A card dragged over the second and fifth places leaves the third free.
    const dragged = { x: 224, y: 144, width: 260, height: 180, zIndex: 1 };
    expect(freeBox([defaultBox(0), dragged])).toEqual(defaultBox(2));
  });
});
