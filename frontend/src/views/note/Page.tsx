// The page layout: cards in one to three columns, reordered by dragging a card's head to a
// place in any column (or with Alt+arrow keys on the head).
import { useState } from "preact/hooks";
import { showError } from "../../components/Toasts";
import { columnCards, type CardModel, type NoteSession } from "../../stores/note-session";
import { CardView } from "./CardView";

const DRAG_TYPE = "application/x-quorlen-element";

// The index a drop at `clientY` takes among a column's cards (by their vertical middles).
function dropIndex(column: HTMLElement, clientY: number): number {
  const cards = [...column.querySelectorAll<HTMLElement>(":scope > .card")];
  const i = cards.findIndex((el) => {
    const r = el.getBoundingClientRect();
    return clientY < r.top + r.height / 2;
  });
  return i < 0 ? cards.length : i;
}

export function Page({ session, columns, onLink, onDelete }: {
  session: NoteSession;
  columns: number;
  onLink: (c: CardModel) => void;
  onDelete: (c: CardModel) => void;
}) {
  const [over, setOver] = useState<number | null>(null);
  const cards = session.cards.value;
  // Read every place so that a move re-renders the columns.
  cards.forEach((c) => c.page.value);
  const place = (id: string, column: number, index: number) =>
    session.placeOnPage(id, column, index).catch((e) => showError("Could not move the card", e));

  const keyMove = (c: CardModel, col: CardModel[], e: KeyboardEvent) => {
    if (!e.altKey) return;
    const column = Math.min(columns - 1, c.page.value.column);
    const index = col.indexOf(c);
    const moves: Record<string, [number, number]> = {
      ArrowUp: [column, index - 1], ArrowDown: [column, index + 1],
      ArrowLeft: [column - 1, index], ArrowRight: [column + 1, index],
    };
    const to = moves[e.key];
    if (!to || to[0] < 0 || to[0] >= columns || to[1] < 0) return;
    e.preventDefault();
    void place(c.elementId, to[0], to[1]);
  };

  return (
    <div class="page" style={{ "--columns": String(columns) }} data-testid="page">
      {Array.from({ length: columns }, (_, n) => {
        const col = columnCards(cards, n, columns);
        return (
          <div key={n} class={over === n ? "page-column drop-target" : "page-column"} data-testid={`page-column-${n}`} aria-label={`Column ${n + 1}`}
            onDragOver={(e) => {
              if (!e.dataTransfer?.types.includes(DRAG_TYPE)) return;
              e.preventDefault();
              setOver(n);
            }}
            onDragLeave={(e) => { if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node)) setOver(null); }}
            onDrop={(e) => {
              e.preventDefault();
              setOver(null);
              const id = e.dataTransfer?.getData(DRAG_TYPE);
              if (!id) return;
              const moving = session.card(id);
              let index = dropIndex(e.currentTarget as HTMLElement, e.clientY);
              // Dropping below itself in its own column counts without its old place.
              if (moving && col.indexOf(moving) >= 0 && col.indexOf(moving) < index) index--;
              void place(id, n, index);
            }}>
            {col.map((c) => (
              <CardView key={c.elementId} card={c} session={session} onLink={onLink} onDelete={onDelete}
                headProps={{
                  draggable: true,
                  tabIndex: 0,
                  title: "Drag to move (Alt+arrow keys)",
                  onDragStart: (e: DragEvent) => {
                    e.dataTransfer?.setData(DRAG_TYPE, c.elementId);
                    if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
                  },
                  onKeyDown: (e: KeyboardEvent) => keyMove(c, col, e),
                }} />
            ))}
            {!col.length ? <p class="status">Drop cards here.</p> : null}
          </div>
        );
      })}
    </div>
  );
}
