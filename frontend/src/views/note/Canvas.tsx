// The free canvas: cards at their boxes, dragged by their heads and resized from a corner; links
// between cards on this note drawn as lines. Positions are saved by the note session.
import { useRef } from "preact/hooks";
import type { CardModel, NoteSession } from "../../stores/note-session";
import { CardView } from "./CardView";

const MIN_W = 160;
const MIN_H = 90;

function DraggableCard({ card, session, onLink, onDelete }: {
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

  const begin = (mode: "move" | "resize") => (e: PointerEvent) => {
    if (e.button !== 0) return;
    const target = e.currentTarget as HTMLElement;
    const plane = target.closest<HTMLElement>(".canvas-inner") ?? target;
    target.setPointerCapture?.(e.pointerId);
    const p = onPlane(plane, e);
    drag.current = { mode, plane, startX: p.x, startY: p.y, x: b.x, y: b.y, w: b.width, h: b.height };
    session.bringToFront(card.elementId);
    e.preventDefault();
  };
  const move = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const p = onPlane(d.plane, e);
    const dx = p.x - d.startX;
    const dy = p.y - d.startY;
    if (d.mode === "move") session.moveCard(card.elementId, { x: Math.max(0, Math.round(d.x + dx)), y: Math.max(0, Math.round(d.y + dy)) });
    else session.moveCard(card.elementId, { width: Math.max(MIN_W, Math.round(d.w + dx)), height: Math.max(MIN_H, Math.round(d.h + dy)) });
  };
  const end = (e: PointerEvent) => {
    if (!drag.current) return;
    drag.current = null;
    (e.currentTarget as HTMLElement).releasePointerCapture?.(e.pointerId);
  };
  const handlers = (mode: "move" | "resize") => ({ onPointerDown: begin(mode), onPointerMove: move, onPointerUp: end, onPointerCancel: end });

  return (
    <CardView card={card} session={session} onLink={onLink} onDelete={onDelete}
      headProps={handlers("move")}
      style={{ transform: `translate(${b.x}px, ${b.y}px)`, width: `${b.width}px`, height: `${b.height}px`, zIndex: b.zIndex }} />
  );
}

function ResizeHandle({ card, session }: { card: CardModel; session: NoteSession }) {
  const drag = useRef<{ x: number; y: number; w: number; h: number } | null>(null);
  const b = card.box.value;
  return (
    <div class="resize-handle" title="Resize" aria-hidden="true"
      style={{ transform: `translate(${b.x + b.width - 14}px, ${b.y + b.height - 14}px)`, zIndex: b.zIndex + 1 }}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        drag.current = { x: e.clientX, y: e.clientY, w: b.width, h: b.height };
        e.preventDefault();
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (d) session.moveCard(card.elementId, { width: Math.max(MIN_W, Math.round(d.w + e.clientX - d.x)), height: Math.max(MIN_H, Math.round(d.h + e.clientY - d.y)) });
      }}
      onPointerUp={() => (drag.current = null)}
      onPointerCancel={() => (drag.current = null)} />
  );
}

function LinkLines({ cards }: { cards: CardModel[] }) {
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
}

// Keeps the scrollable area as large as the cards reach, re-rendering alone while a card moves.
function Extent({ cards }: { cards: CardModel[] }) {
  const extent = cards.reduce((m, c) => ({ w: Math.max(m.w, c.box.value.x + c.box.value.width), h: Math.max(m.h, c.box.value.y + c.box.value.height) }), { w: 0, h: 0 });
  return <div class="canvas-extent" style={{ width: `${extent.w + 200}px`, height: `${extent.h + 200}px` }} />;
}

export function Canvas({ session, onLink, onDelete }: { session: NoteSession; onLink: (c: CardModel) => void; onDelete: (c: CardModel) => void }) {
  const cards = session.cards.value;
  return (
    <div class="canvas" data-testid="canvas" role="region" aria-label="Canvas">
      <div class="canvas-inner">
        <Extent cards={cards} />
        <LinkLines cards={cards} />
        {cards.map((c) => (
          <DraggableCard key={c.elementId} card={c} session={session} onLink={onLink} onDelete={onDelete} />
        ))}
        {cards.map((c) => <ResizeHandle key={`r-${c.elementId}`} card={c} session={session} />)}
      </div>
    </div>
  );
}
