// The free canvas: cards at their boxes, dragged by their heads and resized from a corner; links
// between cards on this note drawn as lines. Positions are saved by the note session.
//
// Only the cards in and near the visible part of the canvas are in the page: a note of hundreds
// of cards would otherwise spend its first second laying out and painting cards nobody sees, and
// every scrolled frame compositing them.
import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { Box, CardModel, NoteSession } from "../../stores/note-session";
import { CardView } from "./CardView";

const MIN_W = 160;
const MIN_H = 90;
// How far beyond the visible part cards are already in the page, so that a scroll shows them
// at once instead of a frame later. It stays small: each card in the page still costs a little
// in every frame where cards join or leave.
export const WINDOW_MARGIN = 300;
// The viewport is followed in steps of this size: the shown cards change only when a scroll
// crosses a step, not on every scrolled frame (the margin covers what a step leaves out). About
// a row of cards: a frame that builds one row fits in a frame's time where one that builds two
// rows does not, and smaller steps change the page more often for the same cards.
const WINDOW_STEP = 200;

export interface Viewport { left: number; top: number; width: number; height: number }

// Whether a card's box touches the viewport grown by the margin. A viewport without a size (the
// canvas not laid out yet) shows every card.
export function inWindow(b: Box, v: Viewport, margin = WINDOW_MARGIN): boolean {
  if (v.width <= 0 || v.height <= 0) return true;
  return b.x < v.left + v.width + margin && b.x + b.width > v.left - margin && b.y < v.top + v.height + margin && b.y + b.height > v.top - margin;
}

// The visible part of the scrolling canvas, followed once per frame while it scrolls or resizes;
// null until it is first measured, right after the canvas is in the page. The scroll position is
// read in the scroll event and the size comes from the resize observer: the frame callback reads
// nothing from the page, so it never forces a layout of cards that joined the page in that frame.
function useViewport(ref: { current: HTMLElement | null }): Viewport | null {
  const [viewport, setViewport] = useState<Viewport | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    let left = el.scrollLeft;
    let top = el.scrollTop;
    let width = el.clientWidth;
    let height = el.clientHeight;
    let shown: Viewport | null = null;
    const read = () => {
      frame = 0;
      const step = (n: number) => Math.floor(n / WINDOW_STEP) * WINDOW_STEP;
      let next = { left: step(left), top: step(top), width: width + WINDOW_STEP, height: height + WINDOW_STEP };
      const v = shown;
      if (v && v.left === next.left && v.top === next.top && v.width === next.width && v.height === next.height) return;
      // A step across and a step down in the same frame would build a column and a row of cards
      // at once: the column waits for the next frame, which the margin leaves time for.
      if (v && v.left !== next.left && v.top !== next.top) {
        next = { ...next, left: v.left };
        later();
      }
      shown = next;
      setViewport(next);
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    const scrolled = () => {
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
  return viewport;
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
  const scroller = useRef<HTMLDivElement>(null);
  const viewport = useViewport(scroller);
  // The card that holds the focus (its editor or title field) stays in the page wherever the
  // canvas scrolls, so an edit is never cut off; so does a card just added, whose editor opens.
  const [focused, setFocused] = useState<string | null>(null);
  const opening = session.focusCard.value;
  // Nothing is shown before the canvas is measured, so its first frame never builds every card.
  const shown = viewport ? cards.filter((c) => c.elementId === focused || c.elementId === opening || inWindow(c.box.value, viewport)) : [];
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
