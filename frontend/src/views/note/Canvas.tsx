// The free canvas: cards at their boxes, dragged by their heads and resized from a corner; links
// between cards on this note drawn as lines. Positions are saved by the note session.
//
// Only the cards in and near the visible part of the canvas are in the page: a note of hundreds
// of cards would otherwise spend its first second laying out and painting cards nobody sees, and
// every scrolled frame compositing them.
import { createElement, type FunctionComponent } from "preact";
import { computed } from "@preact/signals";
import { useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { CanvasArea } from "../../api";
import { showError } from "../../components/Toasts";
import type { Box, CardModel, NoteSession } from "../../stores/note-session";
import { MemoryContext } from "./CardMemory";
import { cardContent, cardElement, showExcluded } from "./card-element";
import { CardView, type CardStart } from "./CardView";

const MIN_W = 160;
const MIN_H = 90;
// How far beyond the visible part cards are already in the page: ahead of the way the canvas last
// scrolled, far enough for the cards coming into view to have joined a few at a time (below);
// behind it, only a little, so that a scroll back shows them at once. Every card in the page costs
// a little in each frame that changes the page, so the cards behind leave soon.
const AHEAD = 300;
const BEHIND = 60;
// Cards that come near the view join the page a few per frame, nearest to the view first:
// building a row of cards in one frame takes longer than a frame, while the frames between rows
// have nothing to do. Cards in the view itself (and the first view of a note) join at once.
const JOIN_PER_FRAME = 3;
// Link look-ups wait until the canvas has stopped scrolling this long.
const LINKS_HELD_WHILE_SCROLLING = 250;

// A component that renders again only when one of its props changed. Preact's own memo comes
// with preact/compat, whose React-style handling of props then runs on every element the app
// creates (and turns every text field's onChange into onInput).
function memo<P extends object>(render: FunctionComponent<P>): FunctionComponent<P> {
  function shouldComponentUpdate(this: { props: P }, next: P): boolean {
    for (const k in next) if (next[k] !== this.props[k]) return true;
    for (const k in this.props) if (!(k in next)) return true;
    return false;
  }
  return function Memo(this: { shouldComponentUpdate?: typeof shouldComponentUpdate }, props: P) {
    this.shouldComponentUpdate = shouldComponentUpdate;
    return createElement(render as FunctionComponent<object>, props);
  } as FunctionComponent<P>;
}

// The part of a canvas whose cards it builds first when a note opens (scrolled to its start): the
// view, at most the window's size, and the cards just beyond it.
export function openingArea(): CanvasArea {
  return { x: 0, y: 0, width: window.innerWidth + AHEAD, height: window.innerHeight + AHEAD };
}

interface Viewport { left: number; top: number; width: number; height: number }
// The visible part of the canvas and the way it last moved along each axis (1 right or down,
// -1 left or up).
interface View extends Viewport { dx: 1 | -1; dy: 1 | -1 }

// Whether a card's box touches the area. An area without a size (the canvas not laid out yet)
// holds every card.
function inWindow(b: Box, v: Viewport): boolean {
  if (v.width <= 0 || v.height <= 0) return true;
  return b.x < v.left + v.width && b.x + b.width > v.left && b.y < v.top + v.height && b.y + b.height > v.top;
}

// The part of the canvas whose cards are in the page: the view, grown far ahead of its motion and
// a little behind it.
function pageArea(v: View): Viewport {
  if (v.width <= 0 || v.height <= 0) return v;
  const before = (d: 1 | -1) => (d > 0 ? BEHIND : AHEAD);
  return {
    left: v.left - before(v.dx), top: v.top - before(v.dy),
    width: v.width + AHEAD + BEHIND, height: v.height + AHEAD + BEHIND,
  };
}

// The visible part of the scrolling canvas, followed once per frame while it scrolls or resizes;
// null until it is first measured, right after the canvas is in the page. The scroll position is
// read in the scroll event and the size comes from the resize observer: the frame callback reads
// nothing from the page, so it never forces a layout of cards that joined the page in that frame.
// The canvas renders again only when `key` of the view changes (the cards it puts in the page),
// not in every frame of a scroll.
function useView(ref: { current: HTMLElement | null }, scrolling: () => void, key: (v: View) => string): { current: View | null } {
  const latest = useRef<View | null>(null);
  const keyOf = useRef(key);
  keyOf.current = key;
  const [, setTick] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    let left = el.scrollLeft;
    let top = el.scrollTop;
    let width = el.clientWidth;
    let height = el.clientHeight;
    let shownKey: string | null = null;
    const read = () => {
      frame = 0;
      const v = latest.current;
      if (v && v.left === left && v.top === top && v.width === width && v.height === height) return;
      const way = (now: number, before: number | undefined, was: 1 | -1 | undefined): 1 | -1 =>
        before === undefined || now === before ? was ?? 1 : now > before ? 1 : -1;
      latest.current = { left, top, width, height, dx: way(left, v?.left, v?.dx), dy: way(top, v?.top, v?.dy) };
      const k = keyOf.current(latest.current);
      if (k !== shownKey) {
        shownKey = k;
        setTick((t) => t + 1);
      }
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    const scrolled = () => {
      scrolling();
      left = el.scrollLeft;
      top = el.scrollTop;
      later();
    };
    read();
    el.addEventListener("scroll", scrolled, { passive: true });
    const resize = typeof ResizeObserver === "function" ? new ResizeObserver(() => {
      width = el.clientWidth;
      height = el.clientHeight;
      later();
    }) : null;
    resize?.observe(el);
    return () => {
      el.removeEventListener("scroll", scrolled);
      resize?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);
  return latest;
}

function distance(b: Box, v: Viewport): number {
  const dx = Math.max(0, v.left - (b.x + b.width), b.x - (v.left + v.width));
  const dy = Math.max(0, v.top - (b.y + b.height), b.y - (v.top + v.height));
  return dx + dy;
}

// Of the cards wanted in the page, those that have joined it: the ones already there, the ones
// `now` names and those in the view join at once; the others a few per frame (also when the
// canvas opens: its first frame builds only what it shows), nearest to the view as it is then.
function useStagedCards(wanted: CardModel[], viewRef: { current: View | null }, now: (c: CardModel) => boolean): CardModel[] {
  const joined = useRef<Set<string> | null>(null);
  const waitingRef = useRef<CardModel[]>([]);
  const frame = useRef(0);
  const [, setTick] = useState(0);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  const view = viewRef.current;
  if (!view) return [];
  const before = joined.current ?? new Set<string>();
  const ids = new Set<string>();
  const shown: CardModel[] = [];
  const waiting: CardModel[] = [];
  for (const c of wanted) {
    if (before.has(c.elementId) || now(c) || inWindow(c.box.peek(), view)) {
      ids.add(c.elementId);
      shown.push(c);
    } else waiting.push(c);
  }
  joined.current = ids;
  waitingRef.current = waiting;
  if (waiting.length && !frame.current) {
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const next = waitingRef.current;
      const v = viewRef.current;
      if (!next.length || !v) return;
      next.sort((a, b) => distance(a.box.peek(), v) - distance(b.box.peek(), v));
      for (const c of next.slice(0, JOIN_PER_FRAME)) joined.current!.add(c.elementId);
      setTick((t) => t + 1);
    });
  }
  return shown;
}

type Mode = "move" | "resize";

// Moves or resizes a card while the press on its head or grip lasts. The pointer is taken in the
// canvas's own coordinates, so that the page moving under a drag (a scroll, a line of text above
// growing) does not move the card; the moves, the release and the cancel are followed on the
// element holding the pointer for as long as the drag lasts.
function drag(e: PointerEvent, handle: HTMLElement, card: CardModel, mode: Mode, session: NoteSession): void {
  const plane = handle.closest<HTMLElement>(".canvas-inner") ?? handle;
  const onPlane = (ev: PointerEvent) => {
    const r = plane.getBoundingClientRect();
    return { x: ev.clientX - r.left, y: ev.clientY - r.top };
  };
  handle.setPointerCapture?.(e.pointerId);
  const start = onPlane(e);
  const b = card.box.peek();
  const move = (ev: PointerEvent) => {
    const q = onPlane(ev);
    const dx = q.x - start.x;
    const dy = q.y - start.y;
    if (mode === "move") session.moveCard(card.elementId, { x: Math.max(0, Math.round(b.x + dx)), y: Math.max(0, Math.round(b.y + dy)) });
    else session.moveCard(card.elementId, { width: Math.max(MIN_W, Math.round(b.width + dx)), height: Math.max(MIN_H, Math.round(b.height + dy)) });
  };
  const end = (ev: PointerEvent) => {
    handle.removeEventListener("pointermove", move);
    handle.removeEventListener("pointerup", end);
    handle.removeEventListener("pointercancel", end);
    handle.releasePointerCapture?.(ev.pointerId);
  };
  handle.addEventListener("pointermove", move);
  handle.addEventListener("pointerup", end);
  handle.addEventListener("pointercancel", end);
  session.bringToFront(card.elementId);
  e.preventDefault();
}

// Turns a shown card into its CardView, opened for an edit, a rename or its tags.
type Opener = (start: CardStart) => void;

// One card on the canvas, in a slot of its own size that clips it: Chromium then paints the card
// again only when it changes, not each time the scrolled canvas repaints (a card outside any clip
// but the canvas's is painted again whenever the canvas's painted area moves, so every row of
// cards that joined the page repainted every card already in it).
//
// The card is plain elements (cardElement) whose presses the canvas handles, until it is opened:
// then it is a CardView for as long as it stays in the page. A card just added opens its editor.
const CanvasCard = memo(function CanvasCard({ card, session, onLink, onDelete, openers }: {
  card: CardModel;
  session: NoteSession;
  onLink: (c: CardModel) => void;
  onDelete: (c: CardModel) => void;
  openers: Map<string, Opener>;
}) {
  const [open, setOpen] = useState<CardStart | null>(() => (session.focusCard.peek() === card.elementId ? "edit" : null));
  const memory = useContext(MemoryContext);
  const slot = useRef<HTMLDivElement>(null);
  const shown = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    openers.set(card.elementId, setOpen);
    return () => {
      if (openers.get(card.elementId) === setOpen) openers.delete(card.elementId);
    };
  }, []);
  const excluded = card.kind === "card" && memory ? memory.excluded.value.has(card.elementId) : null;
  const c = cardContent(card, session, excluded);
  const linksKey = c.links.length ? JSON.stringify(c.links) : "";

  useLayoutEffect(() => {
    if (open || !slot.current) return;
    shown.current = cardElement(card, c);
    slot.current.replaceChildren(shown.current);
  }, [open, c.title, c.doc, c.bodyText, linksKey, excluded !== null]);
  // A resize and the memory checkbox change the card in place (the checkbox keeps the focus).
  useLayoutEffect(() => {
    const a = shown.current;
    if (open || !a) return;
    a.style.width = `${c.width}px`;
    a.style.height = `${c.height}px`;
    if (excluded !== null) showExcluded(a, excluded);
  }, [c.width, c.height, excluded]);

  const b = card.box.value;
  const place = { transform: `translate(${b.x}px, ${b.y}px)`, width: `${b.width}px`, height: `${b.height}px`, zIndex: b.zIndex };
  if (!open) return <div key="plain" ref={slot} class="card-slot" style={place} />;
  return (
    <div key="open" class="card-slot" data-open="" style={place}>
      <CardView card={card} session={session} onLink={onLink} onDelete={onDelete} start={open}
        style={{ width: `${b.width}px`, height: `${b.height}px` }}>
        <div class="resize-handle" title="Resize" aria-hidden="true" />
      </CardView>
    </div>
  );
});

const LinkLines = memo(function LinkLines({ cards }: { cards: CardModel[] }) {
  const byId = new Map(cards.map((c) => [c.elementId, c]));
  const lines: { id: string; x1: number; y1: number; x2: number; y2: number }[] = [];
  for (const c of cards)
    for (const l of c.links.value) {
      const t = l.targetElementId ? byId.get(l.targetElementId) : undefined;
      if (!t) continue;
      const a = c.box.value;
      const z = t.box.value;
      lines.push({ id: l.id, x1: a.x + a.width / 2, y1: a.y + a.height / 2, x2: z.x + z.width / 2, y2: z.y + z.height / 2 });
    }
  if (!lines.length) return null;
  return (
    <svg class="links" width="1" height="1" aria-hidden="true" data-testid="link-lines">
      {lines.map((l) => <line key={l.id} x1={l.x1} y1={l.y1} x2={l.x2} y2={l.y2} />)}
    </svg>
  );
});

// Keeps the scrollable area as large as the cards reach.
const Extent = memo(function Extent({ boxes }: { boxes: Box[] }) {
  let w = 0;
  let h = 0;
  for (const b of boxes) {
    w = Math.max(w, b.x + b.width);
    h = Math.max(h, b.y + b.height);
  }
  return <div class="canvas-extent" style={{ width: `${w + 200}px`, height: `${h + 200}px` }} />;
});

export function Canvas({ session, onLink, onDelete }: { session: NoteSession; onLink: (c: CardModel) => void; onDelete: (c: CardModel) => void }) {
  const cards = session.cards.value;
  // Every card's box in one value: the canvas renders again when a card moves, without subscribing
  // to each card's box anew on every scrolled frame.
  const boxes = useMemo(() => computed(() => session.cards.value.map((c) => c.box.value)), [session]).value;
  const memory = useContext(MemoryContext);
  const openers = useRef(new Map<string, Opener>()).current;
  const scroller = useRef<HTMLDivElement>(null);
  // The card that holds the focus (its editor or title field) stays in the page wherever the
  // canvas scrolls, so an edit is never cut off; so does a card just added, whose editor opens.
  const [focused, setFocused] = useState<string | null>(null);
  const opening = session.focusCard.value;
  const keep = (c: CardModel) => c.elementId === focused || c.elementId === opening;
  const wanted = (v: View) => {
    const area = pageArea(v);
    return cards.filter((c, i) => keep(c) || inWindow(boxes[i], area));
  };
  // The view changes what the canvas shows only when the cards wanted in the page or in the view
  // change: a scroll between two such moments renders nothing.
  const viewRef = useView(scroller, () => session.holdLinks(LINKS_HELD_WHILE_SCROLLING), (v) => {
    let key = "";
    for (const c of wanted(v)) key += `${c.elementId}${inWindow(c.box.peek(), v) ? "+" : "-"} `;
    return key;
  });
  // Nothing is shown before the canvas is measured, so its first frame never builds every card.
  const view = viewRef.current;
  const shown = useStagedCards(view ? wanted(view) : [], viewRef, keep);
  const shownIds = shown.map((c) => c.elementId).join(" ");
  useEffect(() => {
    session.showing(shown.map((c) => c.elementId));
  }, [shownIds]);

  const cardOf = (el: EventTarget | null) => (el instanceof Element ? el.closest<HTMLElement>("[data-element-id]")?.dataset.elementId ?? null : null);
  // The presses on the cards, handled here once rather than on every card: a drag of any card's
  // head or grip, and the buttons, body and title of the cards shown as plain elements.
  const plainCard = (target: EventTarget | null): CardModel | null => {
    if (!(target instanceof Element) || target.closest(".card-slot")?.hasAttribute("data-open")) return null;
    const id = cardOf(target);
    return id ? session.card(id) ?? null : null;
  };
  const onPointerDown = (e: PointerEvent) => {
    const target = e.target as Element;
    const handle = target.closest?.<HTMLElement>(".card-head, .resize-handle");
    // A press on a button or the title field in the head is theirs, not a drag.
    if (!handle || e.button !== 0 || target.closest("button, input, a")) return;
    const id = cardOf(handle);
    const card = id ? session.card(id) : undefined;
    if (card) drag(e, handle, card, handle.classList.contains("resize-handle") ? "resize" : "move", session);
  };
  const onClick = (e: MouseEvent) => {
    const card = plainCard(e.target);
    if (!card) return;
    const target = e.target as Element;
    const open = (start: CardStart) => openers.get(card.elementId)?.(start);
    const unlink = target.closest<HTMLElement>("[data-link-id]");
    if (target.closest("[data-action=rename]")) open("rename");
    else if (target.closest("[data-testid=card-link]")) onLink(card);
    else if (target.closest("[data-testid=card-delete]")) onDelete(card);
    else if (target.closest("[data-testid=card-tags-toggle]")) open("tags");
    else if (unlink) session.unlink(card.elementId, unlink.dataset.linkId!).catch((err) => showError("Could not remove the link", err));
    else if (target.closest(".card-body") && card.kind === "card") open("edit");
  };
  const onDblClick = (e: MouseEvent) => {
    const card = plainCard(e.target);
    if (card?.kind === "card" && (e.target as Element).closest(".card-title")) openers.get(card.elementId)?.("rename");
  };
  const onChange = async (e: Event) => {
    const card = plainCard(e.target);
    const box = e.target as HTMLInputElement;
    if (!card || !memory || box.dataset.testid !== "card-exclude") return;
    const leaveOut = box.checked;
    box.disabled = true;
    try {
      await memory.setExcluded(card.elementId, leaveOut);
    } catch (err) {
      box.checked = !leaveOut;
      showError(leaveOut ? "Could not leave the card out of the memory" : "Could not return the card to the memory", err);
    } finally {
      box.disabled = false;
    }
  };

  return (
    <div ref={scroller} class="canvas" data-testid="canvas" data-cards={cards.length} role="region" aria-label="Canvas">
      <div class="canvas-inner"
        onPointerDown={onPointerDown} onClick={onClick} onDblClick={onDblClick} onChange={(e) => void onChange(e)}
        onFocusIn={(e) => setFocused(cardOf(e.target))}
        onFocusOut={(e) => { if (cardOf(e.relatedTarget) !== focused) setFocused(cardOf(e.relatedTarget)); }}>
        <Extent boxes={boxes} />
        <LinkLines cards={cards} />
        {shown.map((c) => (
          <CanvasCard key={c.elementId} card={c} session={session} onLink={onLink} onDelete={onDelete} openers={openers} />
        ))}
      </div>
    </div>
  );
}
