// One open note: its cards with their canvas boxes and page places, the links between them, and
// the autosave of every change. Changes are written to the recovery journal while they wait,
// saved through the canvas and card commands, and the journal is consumed once everything is
// saved; a journal left over by a crash is replayed when the note opens again.
import { batch, computed, signal, type ReadonlySignal, type Signal } from "@preact/signals";
import type { Node as PMNode } from "prosemirror-model";
import type { CanvasArea, CanvasElement, ElementRecord, Link, LinkTarget, Note, NoteCard, NoteType, PageElement, RecoveryJournal } from "../api";
import { call } from "../ipc";
import type { LoadState } from "../components/Loadable";
import { docFromStored, docFromText, docJson, docText, emptyDoc } from "../editor/schema";
import { CardFetches } from "./card-fetches";

export interface Box { x: number; y: number; width: number; height: number; zIndex: number }
export interface PagePlace { id: string | null; column: number; order: number }

export interface CardModel {
  elementId: string;
  // "card" for note cards, "meeting" for a meeting placed on the note, "other" for the rest.
  kind: "card" | "meeting" | "other";
  sourceId: string;
  title: Signal<string>;
  // The body as stored (its JSON) until something first reads `doc`, then as edited: a canvas of
  // hundreds of cards opens showing a few dozen, and reading every document up front made up a
  // good part of its opening.
  body: Signal<PMNode | string | null>;
  // Whether the stored document is still to come (a note opens with the documents of the cards in
  // its first view). Until then the card shows its plain text, and it is neither edited nor
  // journaled: a journal entry carries the body, and a replay writes it over the card.
  bodyPending: Signal<boolean>;
  doc: ReadonlySignal<PMNode | null>;
  bodyText: Signal<string | null>;
  box: Signal<Box>;
  page: Signal<PagePlace>;
  links: Signal<Link[]>;
}

export type SaveState = "saved" | "pending" | "saving" | "failed";

export const CARD_WIDTH = 260;
export const CARD_HEIGHT = 180;
const GAP = 24;

// Where the n-th card without a box goes: four to a row below `top`.
export function defaultBox(n: number, top = 0): Box {
  return { x: GAP + (n % 4) * (CARD_WIDTH + GAP), y: top + GAP + Math.floor(n / 4) * (CARD_HEIGHT + GAP), width: CARD_WIDTH, height: CARD_HEIGHT, zIndex: n };
}

// The first place of the four-to-a-row grid that no card covers, so a new card is never put
// over another one.
export function freeBox(taken: Box[]): Box {
  const overlaps = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  for (let n = 0; ; n++) {
    const box = defaultBox(n);
    if (!taken.some((t) => overlaps(box, t))) return box;
  }
}

type Call = typeof call;

// The error of a note that is not there (the back end's, for an id that names no note).
export const NOTE_MISSING = "get_note_by_id";

// Look-ups of documents and links: how many run at once, and how many cards each asks for. The
// cards wanted first go in a look-up of their own; the others go in batches small enough that an
// answer landing while the canvas scrolls is cheap to take in.
const FETCHES = 2;
const BATCH = 100;

// Resolves once the current changes have been painted (at once where nothing paints).
function afterPaint(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(resolve, 0));
    else setTimeout(resolve, 0);
  });
}

interface Pending {
  boxes: Set<string>;
  bodies: Set<string>;
}

export class NoteSession {
  readonly note = signal<LoadState<Note>>({ status: "loading" });
  readonly cards = signal<CardModel[]>([]);
  readonly saveState = signal<SaveState>("saved");
  readonly saveError = signal<string | null>(null);
  readonly recovered = signal<number>(0);
  // The card whose editor opens when it is first shown (a card just added).
  readonly focusCard = signal<string | null>(null);
  // The titles of the notes the cards link to, read as the note opens: the links name them by
  // their present title, whatever workspace the note list shows.
  readonly noteTitles = signal<ReadonlyMap<string, string>>(new Map());

  private pending: Pending = { boxes: new Set(), bodies: new Set() };
  private timer: ReturnType<typeof setTimeout> | null = null;
  private journalTimer: ReturnType<typeof setTimeout> | null = null;
  private journalOpen = false;
  private journaling: Promise<void> | null = null;
  private saving: Promise<void> | null = null;
  // The stored documents left out of the note's first list, and every card's outgoing links.
  private readonly documents = new CardFetches((ids) => this.fetchDocuments(ids), BATCH, FETCHES);
  private readonly links = new CardFetches((ids) => this.fetchLinks(ids), BATCH, FETCHES);
  private readonly titlesAsked = new Set<string>();

  // `documentsFirst`: the part of the canvas whose cards' documents come with the note's cards
  // (the others follow once the cards are shown); null for all of them at once.
  constructor(readonly noteId: string, private readonly api: Call = call, private readonly delayMs = 700,
    private readonly documentsFirst: CanvasArea | null = null) {}

  card(elementId: string): CardModel | undefined {
    return this.cards.value.find((c) => c.elementId === elementId);
  }

  async open(): Promise<void> {
    this.note.value = { status: "loading" };
    try {
      // The note, the list of journals and the note's cards are asked at once; a journal is
      // replayed only for a note that exists, and the cards are asked again after a replay.
      // The two small answers are asked first: the bridge answers in turn, and they would
      // otherwise wait behind the large one.
      const asked = Promise.all([
        this.api("get_note", { id: this.noteId }),
        this.api("nc_list_recovery_journals").catch(() => []),
      ]);
      const lists = this.fetchCards();
      lists.catch(() => undefined);
      const [note, journals] = await asked;
      // A deleted note is still answered by its id (a link or the history leads to it), but it
      // is gone: it opens as missing, not as a note whose edits would go nowhere.
      if (note.deletedAt) throw NOTE_MISSING;
      const replaying = journals.some((j) => j.key === this.noteId);
      this.recovered.value = await this.replayLeftOverJournal(journals);
      await this.loadCards(replaying ? this.fetchCards() : lists);
      // A page shows all its cards at once, each with its document.
      if (note.noteType === "page") await this.loadBodies(this.cards.value.map((c) => c.elementId));
      this.note.value = { status: "ready", value: note };
      // The documents still to come, then the links, are fetched in batches once the cards are
      // on screen, those of the cards in view first: a card takes no edit until its document is
      // here, and every look-up started costs the page's main thread a moment.
      void afterPaint().then(async () => {
        await this.documents.run();
        await this.links.run();
      });
    } catch (e) {
      this.note.value = { status: "error", error: e };
    }
  }

  // A journal under this note's key means edits were not all saved when the page went away.
  private async replayLeftOverJournal(journals: RecoveryJournal[]): Promise<number> {
    const mine = journals.find((j) => j.key === this.noteId);
    if (!mine) return 0;
    const replay = await this.api("nc_consume_recovery_journal", { key: this.noteId, accept: true });
    // The replay restores the stored document; the card's plain text follows it here.
    const replayed = new Map<string, PMNode>();
    for (const el of replay?.elements ?? []) {
      if (el.type !== "text") continue;
      try {
        const doc = docFromStored(JSON.stringify(JSON.parse(el.payload).content), null);
        if (doc) replayed.set(el.id, doc);
      } catch {
        // a payload that is not JSON has no text to restore
      }
    }
    if (replayed.size) {
      const elements = await this.api("list_elements_on_note", { noteId: this.noteId });
      await Promise.all(elements.filter((e) => replayed.has(e.id) && e.elementType === "note_card").map((e) =>
        this.api("update_note_card", { input: { id: e.sourceId, bodyText: docText(replayed.get(e.id)!) } })));
    }
    return mine.entryCount;
  }

  private fetchCards() {
    return this.api("list_cards_on_note", this.documentsFirst ? { noteId: this.noteId, documentsWithin: this.documentsFirst } : { noteId: this.noteId });
  }

  private async loadCards(list = this.fetchCards()): Promise<void> {
    const rows = await list;
    // A meeting shows under its own title, read as if it were the card's.
    const meetingRows = rows.filter((r) => r.elementType === "meeting");
    const meetingsRead = await Promise.all(meetingRows.map((r) => this.api("get_meeting", { id: r.sourceId }).catch(() => null)));
    const meetingOf = new Map(meetingRows.map((r, i) => [r, meetingsRead[i]]));
    // Cards without a box go below the others; cards without a page place get one when first
    // shown, after the placed ones.
    const bottom = rows.reduce((m, r) => (r.box ? Math.max(m, r.box.y + r.box.height) : m), 0);
    let unboxed = 0;
    let unplaced = rows.filter((r) => r.page?.columnIndex === 0).length;
    const models: CardModel[] = [];
    rows.forEach((r) => {
      const meeting = meetingOf.get(r);
      const card = r.elementType === "meeting" ? (meeting ? { title: meeting.title, bodyJson: null, bodyText: null } : null) : r.noteCard;
      if (r.elementType === "note_card" && !card) return;
      const model = this.model({ id: r.elementId, elementType: r.elementType, sourceId: r.sourceId }, card,
        r.box ?? defaultBox(unboxed++, bottom),
        r.page ? { id: r.page.id, column: r.page.columnIndex, order: r.page.orderInColumn } : { id: null, column: 0, order: unplaced++ });
      if (r.elementType === "note_card" && r.noteCard?.bodyJsonOmitted) model.bodyPending.value = true;
      models.push(model);
    });
    // The documents left out and every card's links are to be fetched; the view may ask for some
    // first before that starts.
    this.documents.queue(models.filter((m) => m.bodyPending.peek()).map((m) => m.elementId));
    this.links.queue(models.map((m) => m.elementId));
    this.cards.value = models;
  }

  private model(e: Pick<ElementRecord, "id" | "elementType" | "sourceId">, card: Pick<NoteCard, "title" | "bodyJson" | "bodyText"> | null, box: Box, page: PagePlace): CardModel {
    const kind = e.elementType === "note_card" ? "card" : e.elementType === "meeting" ? "meeting" : "other";
    // Only a stored document; a card with plain text alone shows that text as it is.
    const body = signal<PMNode | string | null>(card && kind === "card" ? card.bodyJson ?? null : null);
    return {
      elementId: e.id,
      kind,
      sourceId: e.sourceId,
      title: signal(card?.title ?? ""),
      body,
      bodyPending: signal(false),
      doc: computed(() => {
        const b = body.value;
        return typeof b === "string" ? docFromStored(b, null) : b;
      }),
      bodyText: signal(card?.bodyText ?? null),
      box: signal(box),
      page: signal(page),
      links: signal([]),
    };
  }

  // These cards are the ones a view shows now: their documents still to come and their links are
  // fetched before the others.
  showing(elementIds: string[]): void {
    this.documents.want(elementIds);
    this.links.want(elementIds);
  }

  // Holds the link look-ups still to start for a while: the canvas asks this while it scrolls, so
  // that answers arriving do not take the frames that bring cards into view.
  holdLinks(ms: number): void {
    this.links.hold(ms);
  }

  // Fetches the documents of these cards now where they are still to come (a card about to be
  // edited). Resolves when they are here or could not be read.
  loadBodies(elementIds: string[]): Promise<void> {
    return this.documents.now(elementIds.filter((id) => this.card(id)?.bodyPending.peek()));
  }

  private async fetchDocuments(elementIds: string[]): Promise<void> {
    const cards = elementIds.map((id) => this.card(id)).filter((c): c is CardModel => Boolean(c?.bodyPending.peek()));
    if (!cards.length) return;
    const docs = await this.api("list_note_card_documents", { ids: cards.map((c) => c.sourceId) });
    const byId = new Map(docs.map((d) => [d.id, d.bodyJson]));
    batch(() => {
      for (const c of cards) {
        // A card deleted meanwhile has no document to come: it stays as it shows.
        const json = byId.get(c.sourceId);
        if (json) c.body.value = json;
        c.bodyPending.value = false;
      }
    });
  }

  private async fetchLinks(ids: string[]): Promise<void> {
    const links = await this.api("nc_list_outgoing_links_for_elements", { elementIds: ids });
    const bySource = new Map<string, Link[]>();
    for (const l of links) {
      const list = bySource.get(l.sourceElementId);
      if (list) list.push(l);
      else bySource.set(l.sourceElementId, [l]);
    }
    for (const id of ids) {
      const c = this.card(id);
      const mine = bySource.get(id) ?? [];
      // Most cards have no links: leave those alone so they are not drawn again.
      if (c && (mine.length || c.links.value.length)) c.links.value = mine;
    }
    await this.fetchNoteTitles(links);
  }

  // Reads the title of each note these links point to that was not read yet (a deleted note, or
  // one that cannot be read, keeps no title).
  private async fetchNoteTitles(links: Link[]): Promise<void> {
    const ids = [...new Set(links.filter((l) => !l.targetElementId && !this.titlesAsked.has(l.targetNoteId)).map((l) => l.targetNoteId))];
    if (!ids.length) return;
    ids.forEach((id) => this.titlesAsked.add(id));
    const read = await Promise.all(ids.map((id) => this.api("get_note", { id }).catch(() => null)));
    const titles = new Map(this.noteTitles.peek());
    read.forEach((n, i) => { if (n && !n.deletedAt) titles.set(ids[i], n.title); });
    this.noteTitles.value = titles;
  }

  // ----- changes -----

  async addCard(title: string, doc: PMNode | null): Promise<CardModel> {
    const cards = this.cards.value;
    const box = freeBox(cards.map((c) => c.box.value));
    box.zIndex = cards.reduce((m, c) => Math.max(m, c.box.value.zIndex), 0) + 1;
    // The memory reads a card's text from its ProseMirror body only, so even an empty card has one.
    const body = doc ?? emptyDoc();
    const input = { title, bodyJson: docJson(body), bodyText: docText(body) };
    const made = await this.api("create_note_card", { input, noteId: this.noteId, ...box });
    const elements = await this.api("list_elements_on_note", { noteId: this.noteId });
    const element = elements.find((e) => e.sourceId === made.id && e.elementType === "note_card");
    if (!element) throw "The new card was saved but could not be found on the note";
    const order = cards.filter((c) => c.page.value.column === 0).reduce((m, c) => Math.max(m, c.page.value.order + 1), 0);
    let page: PagePlace = { id: null, column: 0, order };
    try {
      const pos = await this.api("create_page_position", { elementId: element.id, noteId: this.noteId, columnIndex: 0, orderInColumn: order });
      page = { id: pos.id, column: 0, order };
    } catch {
      // the card is on the canvas; it gets its page place when the page is rearranged
    }
    const model = this.model(element, made, box, page);
    this.focusCard.value = model.elementId;
    this.cards.value = [...this.cards.value, model];
    return model;
  }

  moveCard(elementId: string, patch: Partial<Box>): void {
    const c = this.card(elementId);
    if (!c) return;
    c.box.value = { ...c.box.value, ...patch };
    this.pending.boxes.add(elementId);
    this.changed();
  }

  bringToFront(elementId: string): void {
    const top = this.cards.value.reduce((m, c) => Math.max(m, c.box.value.zIndex), 0);
    const c = this.card(elementId);
    if (c && c.box.value.zIndex < top) this.moveCard(elementId, { zIndex: top + 1 });
  }

  editBody(elementId: string, doc: PMNode): void {
    const c = this.card(elementId);
    if (!c || c.kind !== "card" || c.bodyPending.peek()) return;
    batch(() => {
      c.body.value = doc;
      c.bodyText.value = docText(doc);
    });
    this.pending.bodies.add(elementId);
    this.changed();
  }

  async renameCard(elementId: string, title: string): Promise<void> {
    const c = this.card(elementId);
    if (!c || c.kind !== "card") return;
    const before = c.title.value;
    c.title.value = title;
    try {
      await this.api("update_note_card", { input: { id: c.sourceId, title } });
    } catch (e) {
      c.title.value = before;
      throw e;
    }
  }

  async deleteCard(elementId: string): Promise<void> {
    const c = this.card(elementId);
    if (!c) return;
    await this.flush();
    await this.journal([{ op: "delete_element", payload: elementId }]);
    await this.api("nc_delete_element", { elementId });
    this.cards.value = this.cards.value.filter((x) => x.elementId !== elementId);
    for (const other of this.cards.value)
      if (other.links.value.some((l) => l.targetElementId === elementId))
        other.links.value = other.links.value.filter((l) => l.targetElementId !== elementId);
    await this.consumeJournal();
  }

  // Puts a card at `index` in `column` of the page and renumbers both columns it touches.
  async placeOnPage(elementId: string, column: number, index: number): Promise<void> {
    const c = this.card(elementId);
    if (!c) return;
    const from = c.page.value.column;
    const columnCards = (n: number) => this.cards.value.filter((x) => x.page.value.column === n && x !== c).sort((a, b) => a.page.value.order - b.page.value.order);
    const target = columnCards(column);
    target.splice(Math.max(0, Math.min(index, target.length)), 0, c);
    const touched = new Map<CardModel, PagePlace>();
    target.forEach((x, i) => touched.set(x, { ...x.page.value, column, order: i }));
    if (from !== column) columnCards(from).forEach((x, i) => touched.set(x, { ...x.page.value, order: i }));
    const before = new Map([...touched.keys()].map((x) => [x, x.page.value]));
    batch(() => touched.forEach((p, x) => (x.page.value = p)));
    try {
      for (const [x, p] of touched)
        if (!p.id) {
          const made = await this.api("create_page_position", { elementId: x.elementId, noteId: this.noteId, columnIndex: p.column, orderInColumn: p.order });
          x.page.value = { ...p, id: made.id };
        }
      const updates = [...touched.keys()].filter((x) => before.get(x)!.id).map((x) => ({ id: x.page.value.id!, columnIndex: x.page.value.column, orderInColumn: x.page.value.order }));
      if (updates.length) await this.api("batch_update_page_positions", { updates });
    } catch (e) {
      batch(() => before.forEach((p, x) => (x.page.value = { ...p, id: x.page.value.id })));
      throw e;
    }
  }

  async setLayout(noteType: NoteType, columns: number | null): Promise<void> {
    const current = this.note.value;
    if (current.status !== "ready") return;
    const count = noteType === "page" ? Math.max(1, Math.min(3, columns ?? current.value.pageColumnCount ?? 2)) : null;
    let note = await this.api("update_note_layout", { noteId: this.noteId, noteType, pageColumnCount: count });
    // Cards in columns that no longer exist move into the last one.
    if (count !== null)
      for (const c of this.cards.value.filter((x) => x.page.value.column >= count).sort((a, b) => a.page.value.order - b.page.value.order))
        await this.placeOnPage(c.elementId, count - 1, Number.MAX_SAFE_INTEGER);
    note = { ...note, noteType, pageColumnCount: count };
    this.note.value = { status: "ready", value: note };
  }

  async renameNote(title: string): Promise<void> {
    const note = await this.api("update_note", { input: { id: this.noteId, title } });
    this.note.value = { status: "ready", value: note };
  }

  async link(sourceElementId: string, target: LinkTarget): Promise<Link> {
    const link = await this.api("nc_create_link", { sourceElementId, target });
    const c = this.card(sourceElementId);
    if (c) c.links.value = [...c.links.value, link];
    await this.fetchNoteTitles([link]);
    return link;
  }

  async unlink(sourceElementId: string, linkId: string): Promise<void> {
    await this.api("nc_delete_link", { linkId });
    const c = this.card(sourceElementId);
    if (c) c.links.value = c.links.value.filter((l) => l.id !== linkId);
  }

  // ----- saving -----

  private changed(): void {
    this.saveState.value = "pending";
    if (!this.journalTimer) this.journalTimer = setTimeout(() => void this.journalPending(), Math.min(250, this.delayMs));
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), this.delayMs);
  }

  // How a card stands now, as the journal's "upsert_element" entry replays it. A replay writes
  // the card's body from this entry, so a card with plain text alone carries that text.
  private upsertEntry(c: CardModel) {
    const b = c.box.value;
    const type = c.kind === "card" ? "text" : c.kind === "meeting" ? "transcription" : "text";
    const doc = c.doc.value ?? (c.bodyText.value ? docFromText(c.bodyText.value) : null);
    const payload = c.kind === "card" ? { content: doc?.toJSON() ?? { type: "doc", content: [] }, textAlign: "left" } : { meetingId: c.sourceId };
    return { op: "upsert_element", payload: { id: c.elementId, noteId: this.noteId, type, x: b.x, y: b.y, width: b.width, height: b.height, zIndex: b.zIndex, payload: JSON.stringify(payload) } };
  }

  // Journals the cards changed since the last save. A save waits for this, so that no entry lands
  // after the journal is consumed.
  private journalPending(): Promise<void> {
    this.journalTimer = null;
    const ids = [...new Set([...this.pending.boxes, ...this.pending.bodies])];
    const run = (async () => {
      await this.journaling;
      // A card whose document is still to come is journaled once it is here; one whose document
      // cannot be read is left out (its box is still saved).
      await this.loadBodies(ids);
      const entries = ids.map((id) => this.card(id)).filter((c): c is CardModel => Boolean(c) && c!.kind !== "other" && !c!.bodyPending.peek()).map((c) => this.upsertEntry(c));
      if (entries.length) await this.journal(entries).catch(() => {});
    })();
    this.journaling = run;
    const done = () => {
      if (this.journaling === run) this.journaling = null;
    };
    run.then(done, done);
    return run;
  }

  private async journal(entries: { op: string; payload: unknown }[]): Promise<void> {
    if (!this.journalOpen) {
      this.journalOpen = true;
      entries = [{ op: "set_note_id", payload: this.noteId }, ...entries];
    }
    for (const e of entries)
      await this.api("nc_append_recovery_entry", { key: this.noteId, opJson: JSON.stringify({ ...e, timestamp: Date.now() }) });
  }

  private async consumeJournal(): Promise<void> {
    if (!this.journalOpen || this.hasPending()) return;
    this.journalOpen = false;
    await this.api("nc_consume_recovery_journal", { key: this.noteId, accept: false }).catch(() => {
      this.journalOpen = true;
    });
  }

  private hasPending(): boolean {
    return this.pending.boxes.size > 0 || this.pending.bodies.size > 0 || this.timer !== null;
  }

  // Saves everything that waits, now. Resolves once it is saved (or has failed).
  async flush(): Promise<void> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    while (this.saving) await this.saving;
    if (!this.pending.boxes.size && !this.pending.bodies.size) return;
    if (this.journalTimer) {
      clearTimeout(this.journalTimer);
      void this.journalPending();
    }
    await this.journaling;
    const work = this.pending;
    this.pending = { boxes: new Set(), bodies: new Set() };
    this.saveState.value = "saving";
    this.saving = (async () => {
      try {
        const patches = [...work.boxes].map((id) => this.card(id)).filter((c): c is CardModel => Boolean(c)).map((c) => ({ id: c.elementId, ...c.box.value }));
        if (patches.length) await this.api("nc_batch_update_elements", { patches });
        for (const id of work.bodies) {
          const c = this.card(id);
          if (!c || !c.doc.value) continue;
          await this.api("update_note_card", { input: { id: c.sourceId, bodyJson: docJson(c.doc.value), bodyText: docText(c.doc.value) } });
        }
        this.saveError.value = null;
        this.saveState.value = this.hasPending() ? "pending" : "saved";
        await this.consumeJournal();
      } catch (e) {
        // Kept for the next try; the journal still holds the change should the page go away.
        work.boxes.forEach((id) => this.pending.boxes.add(id));
        work.bodies.forEach((id) => this.pending.bodies.add(id));
        this.saveState.value = "failed";
        this.saveError.value = typeof e === "string" ? e : String(e);
      }
    })();
    await this.saving;
    this.saving = null;
  }

  async close(): Promise<void> {
    this.documents.stop();
    this.links.stop();
    await this.flush();
  }
}

// Cards of one page column in their order.
export function columnCards(cards: CardModel[], column: number, columns: number): CardModel[] {
  return cards.filter((c) => Math.min(columns - 1, Math.max(0, c.page.value.column)) === column).sort((a, b) => a.page.value.order - b.page.value.order);
}

export type { CanvasElement, PageElement };
