// The free canvas: cards at their boxes, dragged by their heads and resized from a corner; links
// between cards on this note drawn as lines. Positions are saved by the note session.
//
// Only the cards in and near the visible part of the canvas are in the page: a note of hundreds
// of cards would otherwise spend its first second laying out and painting cards nobody sees, and
// every scrolled frame compositing them.
import { createElement, type FunctionComponent } from "preact";
import { computed } from "@preact/signals";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Box, CardModel, NoteSession } from "../../stores/note-session";
import { CardView } from "./CardView";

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
function useView(ref: { current: HTMLElement | null }, scrolling: () => void): View | null {
  const [view, setView] = useState<View | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    let left = el.scrollLeft;
    let top = el.scrollTop;
    let width = el.clientWidth;
    let height = el.clientHeight;
    let shown: View | null = null;
    const read = () => {
      frame = 0;
      const v = shown;
      if (v && v.left === left && v.top === top && v.width === width && v.height === height) return;
      const way = (now: number, before: number | undefined, was: 1 | -1 | undefined): 1 | -1 =>
        before === undefined || now === before ? was ?? 1 : now > before ? 1 : -1;
      shown = { left, top, width, height, dx: way(left, v?.left, v?.dx), dy: way(top, v?.top, v?.dy) };
      setView(shown);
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
  return view;
}

function distance(b: Box, v: Viewport): number {
  const dx = Math.max(0, v.left - (b.x + b.width), b.x - (v.left + v.width));
  const dy = Math.max(0, v.top - (b.y + b.height), b.y - (v.top + v.height));
  return dx + dy;
}

// Of the cards wanted in the page, those that have joined it: the ones already there, the ones
// `now` names and those in the view join at once; the others a few per frame (also when the
// canvas opens: its first frame builds only what it shows).
function useStagedCards(wanted: CardModel[], view: View | null, now: (c: CardModel) => boolean): CardModel[] {
  const joined = useRef<Set<string> | null>(null);
  const pending = useRef<{ waiting: CardModel[]; view: View } | null>(null);
  const frame = useRef(0);
  const [, setTick] = useState(0);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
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
  pending.current = waiting.length ? { waiting, view } : null;
  if (waiting.length && !frame.current) {
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const next = pending.current;
      if (!next) return;
      next.waiting.sort((a, b) => distance(a.box.peek(), next.view) - distance(b.box.peek(), next.view));
      for (const c of next.waiting.slice(0, JOIN_PER_FRAME)) joined.current!.add(c.elementId);
      setTick((t) => t + 1);
    });
  }
  return shown;
}

const DraggableCard = memo(function DraggableCard({ card, session, onLink, onDelete }: {
  card: CardModel;
  session: NoteSession;
  onLink: (c: CardModel) => void;
  onDelete: (c: CardModel) => void;
}) {
  const drag = useRef<{ mode: "move" | "resize"; plane: HTMLElement; startX: number; startY: number; x: number; y: number; w: number; h: number } | null>(null);
  const b = card.box.value;
  // The pointer in the canvas's own coordinates, so that the page moving under a drag (a scroll,
  // a line of text above growing) does not move the card.
  const onPlane = (plane: HTMLElement, e: PointerEvent) => {
    const r = plane.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };

  // Only a press starts listening to the pointer's moves: the moves, the release and the cancel
  // are followed on the element holding the pointer for as long as the drag lasts, so that the
  // cards a scroll mounts carry one listener each for dragging and resizing instead of four.
  const begin = (mode: "move" | "resize") => (e: PointerEvent) => {
    // A press on a button or the title field in the head is theirs, not a drag.
    if (e.button !== 0 || (e.target as Element).closest?.("button, input, a")) return;
    const target = e.currentTarget as HTMLElement;
    const plane = target.closest<HTMLElement>(".canvas-inner") ?? target;
    target.setPointerCapture?.(e.pointerId);
    const p = onPlane(plane, e);
    drag.current = { mode, plane, startX: p.x, startY: p.y, x: b.x, y: b.y, w: b.width, h: b.height };
    const move = (ev: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      const q = onPlane(d.plane, ev);
      const dx = q.x - d.startX;
      const dy = q.y - d.startY;
      if (d.mode === "move") session.moveCard(card.elementId, { x: Math.max(0, Math.round(d.x + dx)), y: Math.max(0, Math.round(d.y + dy)) });
      else session.moveCard(card.elementId, { width: Math.max(MIN_W, Math.round(d.w + dx)), height: Math.max(MIN_H, Math.round(d.h + dy)) });
    };
    const end = (ev: PointerEvent) => {
      drag.current = null;
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", end);
      target.removeEventListener("pointercancel", end);
      target.releasePointerCapture?.(ev.pointerId);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", end);
    target.addEventListener("pointercancel", end);
    session.bringToFront(card.elementId);
    e.preventDefault();
  };
  const handlers = (mode: "move" | "resize") => ({ onPointerDown: begin(mode) });

  // The card stands in a slot of its own size that clips it: Chromium then paints the card again
  // only when it changes, not each time the scrolled canvas repaints (a card outside any clip
  // but the canvas's is painted again whenever the canvas's painted area moves, so every row of
  // cards that joined the page repainted every card already in it).
  return (
    <div class="card-slot" style={{ transform: `translate(${b.x}px, ${b.y}px)`, width: `${b.width}px`, height: `${b.height}px`, zIndex: b.zIndex }}>
      <CardView card={card} session={session} onLink={onLink} onDelete={onDelete}
        headProps={handlers("move")}
        style={{ width: `${b.width}px`, height: `${b.height}px` }}>
        <div class="resize-handle" title="Resize" aria-hidden="true" {...handlers("resize")} />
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

// Keeps the scrollable area as large as the cards reach, re-rendering alone while a card moves.
const Extent = memo(function Extent({ cards }: { cards: CardModel[] }) {
  const extent = cards.reduce((m, c) => ({ w: Math.max(m.w, c.box.value.x + c.box.value.width), h: Math.max(m.h, c.box.value.y + c.box.value.height) }), { w: 0, h: 0 });
  return <div class="canvas-extent" style={{ width: `${extent.w + 200}px`, height: `${extent.h + 200}px` }} />;
});

export function Canvas({ session, onLink, onDelete }: { session: NoteSession; onLink: (c: CardModel) => void; onDelete: (c: CardModel) => void }) {
  const cards = session.cards.value;
  // Every card's box in one value: the canvas renders again when a card moves, without subscribing
  // to each card's box anew on every scrolled frame.
  const boxes = useMemo(() => computed(() => session.cards.value.map((c) => c.box.value)), [session]).value;
  const scroller = useRef<HTMLDivElement>(null);
  const view = useView(scroller, () => session.holdLinks(LINKS_HELD_WHILE_SCROLLING));
  // The card that holds the focus (its editor or title field) stays in the page wherever the
  // canvas scrolls, so an edit is never cut off; so does a card just added, whose editor opens.
  const [focused, setFocused] = useState<string | null>(null);
  const opening = session.focusCard.value;
  // Nothing is shown before the canvas is measured, so its first frame never builds every card.
  const keep = (c: CardModel) => c.elementId === focused || c.elementId === opening;
  const area = view && pageArea(view);
  const shown = useStagedCards(area ? cards.filter((c, i) => keep(c) || inWindow(boxes[i], area)) : [], view, keep);
  const shownIds = shown.map((c) => c.elementId).join(" ");
  useEffect(() => {
    session.wantLinks(shown.map((c) => c.elementId));
  }, [shownIds]);

  const cardOf = (el: EventTarget | null) => (el instanceof Element ? el.closest<HTMLElement>("[data-element-id]")?.dataset.elementId ?? null : null);
  return (
    <div ref={scroller} class="canvas" data-testid="canvas" data-cards={cards.length} role="region" aria-label="Canvas">
      <div class="canvas-inner"
        onFocusIn={(e) => setFocused(cardOf(e.target))}
        onFocusOut={(e) => { if (cardOf(e.relatedTarget) !== focused) setFocused(cardOf(e.relatedTarget)); }}>
        <Extent cards={cards} />
        <LinkLines cards={cards} />
        {shown.map((c) => (
          <DraggableCard key={c.elementId} card={c} session={session} onLink={onLink} onDelete={onDelete} />
        ))}
      </div>
    </div>
  );
}
