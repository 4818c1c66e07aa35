// A canvas card as plain elements: the same markup as CardView shows for a card nobody is editing,
// made by copying a prepared card and filling in its text. A canvas builds a few cards in each
// frame of a scroll, and building them as components took most of that frame; the canvas handles
// the presses on these cards itself and turns a card into a CardView once it is edited, renamed
// or its tags are opened.
import type { Node as PMNode } from "prosemirror-model";
import { renderedDoc } from "../../editor/RichText";
import { routeHref } from "../../router";
import type { CardModel } from "../../stores/note-session";
import { cardLabel, cardLinks, type LinkItem, type LinkNames } from "./CardView";

export interface CardContent {
  title: string;
  doc: PMNode | null;
  bodyText: string | null;
  // null where the card shows no memory row (no memory for the note, or not a note card).
  excluded: boolean | null;
  links: LinkItem[];
  width: number;
  height: number;
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string>, ...children: (Node | string)[]): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  e.append(...children);
  return e;
}

function button(attrs: Record<string, string>, text: string): HTMLButtonElement {
  return el("button", { type: "button", ...attrs }, text);
}

const templates = new Map<string, HTMLElement>();

// The parts every card of a kind shares, made once per kind (and memory row) and copied after.
function template(kind: CardModel["kind"], memoryRow: boolean): HTMLElement {
  const key = `${kind}:${memoryRow}`;
  let t = templates.get(key);
  if (t) return t;
  const head = el("header", { class: "card-head" }, el("span", { "data-testid": "card-title" }));
  if (kind === "card") head.append(button({ class: "btn ghost small", title: "Rename card", "aria-label": "Rename card", "data-action": "rename" }, "✎"));
  head.append(
    button({ class: "btn ghost small", title: "Link to…", "aria-label": "Link card", "data-testid": "card-link" }, "↗"),
    button({ class: "btn ghost danger small", title: "Delete card", "aria-label": "Delete card", "data-testid": "card-delete" }, "✕"),
  );
  t = el("article", { class: `card ${kind === "meeting" ? "meeting-card" : ""} `, "data-testid": "card" },
    head, el("div", { class: "card-body", "data-testid": "card-body" }));
  if (memoryRow) {
    const box = el("input", { type: "checkbox", "data-testid": "card-exclude" });
    t.append(el("div", { class: "card-memory", "data-testid": "card-memory" }, el("label", { class: "status" }, box, " ", "Leave out of memory")));
  }
  t.append(el("div", { class: "resize-handle", title: "Resize", "aria-hidden": "true" }));
  templates.set(key, t);
  return t;
}

// Shows whether the card is left out of the memory, in place, so that the checkbox keeps the focus.
export function showExcluded(card: HTMLElement, excluded: boolean): void {
  const row = card.querySelector<HTMLElement>("[data-testid=card-memory]");
  if (!row) return;
  row.dataset.excluded = excluded ? "true" : "false";
  (row.querySelector("[data-testid=card-exclude]") as HTMLInputElement).checked = excluded;
  const tags = row.querySelector("[data-testid=card-tags-toggle]");
  if (excluded) tags?.remove();
  else if (!tags) row.append(button({ class: "btn ghost small", "data-testid": "card-tags-toggle" }, "Tags"));
}

export function cardElement(card: CardModel, c: CardContent): HTMLElement {
  const a = template(card.kind, c.excluded !== null).cloneNode(true) as HTMLElement;
  a.dataset.elementId = card.elementId;
  a.setAttribute("aria-label", cardLabel(card));
  a.style.width = `${c.width}px`;
  a.style.height = `${c.height}px`;
  const title = a.querySelector<HTMLElement>("[data-testid=card-title]")!;
  title.className = c.title.trim() || card.kind === "meeting" ? "card-title" : "card-title untitled";
  title.textContent = cardLabel(card);
  const body = a.querySelector<HTMLElement>("[data-testid=card-body]")!;
  if (card.kind === "meeting") body.append(el("a", { href: routeHref({ view: "meetings", id: card.sourceId }) }, "Open the meeting"));
  else if (c.doc) body.append(el("div", { class: "ProseMirror rich-text" }, renderedDoc(c.doc)));
  else if (c.bodyText) body.append(el("p", { class: "plain" }, c.bodyText));
  else body.append(el("p", { class: "plain status" }, card.kind === "card" ? "Empty. Click to write." : "This kind of element is shown in a later version."));
  if (c.excluded !== null) showExcluded(a, c.excluded);
  if (c.links.length) {
    const foot = el("footer", { class: "card-links", "data-testid": "card-links" });
    for (const l of c.links)
      foot.append(el("span", {}, "→", " ", l.href ? el("a", { href: l.href }, l.text) : el("span", {}, l.text), " ",
        button({ class: "linkish status", title: "Remove link", "aria-label": "Remove link", "data-link-id": l.id }, "×")));
    a.insertBefore(foot, a.querySelector(".resize-handle"));
  }
  return a;
}

// What a card shows, read from its model (reading its signals, so that a component calling this
// renders again when they change).
export function cardContent(card: CardModel, session: LinkNames, excluded: boolean | null): CardContent {
  const b = card.box.value;
  return { title: card.title.value, doc: card.doc.value, bodyText: card.bodyText.value, excluded, links: cardLinks(card, session), width: b.width, height: b.height };
}
