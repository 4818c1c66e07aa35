// One card: its title (renamed in place), its body (edited in place), its links, and the
// buttons to link and delete it. The canvas and the page both show cards through this.
import { useEffect, useState } from "preact/hooks";
import type { ComponentChildren, CSSProperties, HTMLAttributes } from "preact";
import type { Node as PMNode } from "prosemirror-model";
import { showError } from "../../components/Toasts";
import { CardEditor } from "../../editor/CardEditor";
import { RichText } from "../../editor/RichText";
import { docFromText, emptyDoc } from "../../editor/schema";
import { routeHref } from "../../router";
import type { CardModel, NoteSession } from "../../stores/note-session";
import { notes } from "../../stores/library";
import { CardMemory } from "./CardMemory";

export function cardLabel(c: CardModel): string {
  if (c.kind === "meeting") return c.title.value || "Meeting";
  return c.title.value.trim() || "Untitled card";
}

// What a link in a card's foot says: the card it points to on this note, or the note (by the
// title the note session read, else as the note list has it).
function linkLabel(cards: CardModel[], titles: ReadonlyMap<string, string> | undefined, targetElementId: string | null, targetNoteId: string): string {
  if (targetElementId) {
    const t = cards.find((c) => c.elementId === targetElementId);
    return t ? cardLabel(t) : "a card in another note";
  }
  const title = titles?.get(targetNoteId) ?? (notes.value.status === "ready" ? notes.value.value : []).find((n) => n.id === targetNoteId)?.title;
  return title === undefined ? "a note" : title || "Untitled note";
}

export interface LinkItem { id: string; text: string; href: string | null }
// What names a card's link targets: the note's cards and the titles of the notes linked to.
export interface LinkNames { cards: { value: CardModel[] }; noteTitles?: { value: ReadonlyMap<string, string> } }

// A card's links as its foot shows them: a link to a card on this note is named, not followed.
// Only a card with links reads the list of cards and the notes (to name its targets), so that the
// others do not render again each time a card is added or deleted.
export function cardLinks(card: CardModel, session: LinkNames): LinkItem[] {
  const links = card.links.value;
  if (!links.length) return [];
  const cards = session.cards.value;
  const titles = session.noteTitles?.value;
  return links.map((l) => {
    const local = l.targetElementId !== null && cards.some((c) => c.elementId === l.targetElementId);
    return { id: l.id, text: linkLabel(cards, titles, l.targetElementId, l.targetNoteId), href: local ? null : routeHref({ view: "notes", id: l.targetNoteId }) };
  });
}

// Where a card opens: its editor, its title field, or its memory tags shown.
export type CardStart = "edit" | "rename" | "tags";

// The head's buttons are plain buttons styled as the shared Button, and a press on them or on the
// title field is told from a drag of the head by where it lands (the canvas's drag ignores it).
// The canvas shows a card nobody works on as plain elements of this same markup (card-element.ts),
// and this component once the card is edited, renamed or its tags are opened (`start`).
export function CardView({ card, session, headProps, onLink, onDelete, style, class: cls, start, children }: {
  card: CardModel;
  session: NoteSession;
  headProps?: Omit<HTMLAttributes<HTMLElement>, "role">;
  onLink: (c: CardModel) => void;
  onDelete: (c: CardModel) => void;
  style?: CSSProperties;
  class?: string;
  start?: CardStart;
  // Extra parts inside the card (the canvas's resize grip).
  children?: ComponentChildren;
}) {
  const [editing, setEditing] = useState(() => start === "edit" || session.focusCard.peek() === card.elementId);
  useEffect(() => {
    if (session.focusCard.peek() === card.elementId) session.focusCard.value = null;
  }, []);
  const [renaming, setRenaming] = useState(start === "rename");
  const title = card.title.value;
  const doc = card.doc.value;
  // A card opened for an edit before its document is here is edited once it is; one whose
  // document cannot be read stays as it shows.
  const pending = card.bodyPending.value;
  useEffect(() => {
    if (!editing || !pending) return;
    void session.loadBodies([card.elementId]).then(() => {
      if (!card.bodyPending.peek()) return;
      setEditing(false);
      showError("Could not open the card for editing", "its text could not be read");
    });
  }, [editing, pending]);

  const commitTitle = async (text: string) => {
    setRenaming(false);
    const next = text.trim();
    if (next === title) return;
    try {
      await session.renameCard(card.elementId, next);
    } catch (e) {
      showError("Could not rename the card", e);
    }
  };

  const stop = (e: Event) => e.stopPropagation();
  const links = cardLinks(card, session);

  return (
    <article class={`card ${card.kind === "meeting" ? "meeting-card" : ""} ${cls ?? ""}`} style={style}
      data-testid="card" data-element-id={card.elementId} aria-label={cardLabel(card)}>
      <header class="card-head" {...headProps}>
        {renaming ? (
          // Not bound to the title: the card renders again when other things change (its links,
          // the memory), and that must not put back the old title over what is being typed.
          <input aria-label="Card title" data-testid="card-title-input" defaultValue={title} autoFocus
            onBlur={(e) => void commitTitle((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") (e.target as HTMLInputElement).blur();
              if (e.key === "Escape") setRenaming(false);
            }} />
        ) : (
          <span class={title.trim() || card.kind === "meeting" ? "card-title" : "card-title untitled"} data-testid="card-title"
            onDblClick={() => card.kind === "card" && setRenaming(true)}>{cardLabel(card)}</span>
        )}
        {card.kind === "card" ? <button type="button" class="btn ghost small" title="Rename card" aria-label="Rename card" data-action="rename" onClick={() => setRenaming(true)}>✎</button> : null}
        <button type="button" class="btn ghost small" title="Link to…" aria-label="Link card" data-testid="card-link" onClick={() => onLink(card)}>↗</button>
        <button type="button" class="btn ghost danger small" title="Delete card" aria-label="Delete card" data-testid="card-delete" onClick={() => onDelete(card)}>✕</button>
      </header>
      <div class="card-body" data-testid="card-body"
        onClick={() => card.kind === "card" && !editing && setEditing(true)}
        onPointerDown={editing ? stop : undefined}>
        {card.kind === "meeting" ? (
          <a href={routeHref({ view: "meetings", id: card.sourceId })}>Open the meeting</a>
        ) : editing && !pending ? (
          <CardEditor doc={doc ?? (card.bodyText.value ? docFromText(card.bodyText.value) : emptyDoc())} autoFocus
            onChange={(d: PMNode) => session.editBody(card.elementId, d)}
            onDone={() => { setEditing(false); void session.flush(); }} />
        ) : doc ? (
          <RichText doc={doc} />
        ) : card.bodyText.value ? (
          <p class="plain">{card.bodyText.value}</p>
        ) : (
          <p class="plain status">{card.kind === "card" ? "Empty. Click to write." : "This kind of element is shown in a later version."}</p>
        )}
      </div>
      {card.kind === "card" ? <CardMemory elementId={card.elementId} showTags={start === "tags"} /> : null}
      {links.length ? (
        <footer class="card-links" data-testid="card-links">
          {links.map((l) => (
            <span key={l.id}>
              →{" "}
              {l.href ? <a href={l.href}>{l.text}</a> : <span>{l.text}</span>}{" "}
              <button type="button" class="linkish status" title="Remove link" aria-label="Remove link" data-link-id={l.id} onPointerDown={stop}
                onClick={() => session.unlink(card.elementId, l.id).catch((e) => showError("Could not remove the link", e))}>×</button>
            </span>
          ))}
        </footer>
      ) : null}
      {children}
    </article>
  );
}
