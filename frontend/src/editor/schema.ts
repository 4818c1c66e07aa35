// The rich-text schema of card bodies: paragraphs, headings, lists, quotes and code blocks, with
// bold, italic, code and link marks. The JSON of a document in this schema is what a card
// stores as `bodyJson`; `bodyText` is its plain text.
import { Schema, type Node as PMNode } from "prosemirror-model";
import { schema as basic } from "prosemirror-schema-basic";
import { addListNodes } from "prosemirror-schema-list";

// Only web and mail addresses become live links; anything else (a script URL pasted in) is kept
// as text of the mark but never as a target.
export function safeHref(href: unknown): string | null {
  if (typeof href !== "string") return null;
  const h = href.trim();
  return /^(https?:\/\/|mailto:)/i.test(h) ? h : null;
}

const link = {
  ...basic.spec.marks.get("link")!,
  toDOM(mark: { attrs: Record<string, unknown> }) {
    const href = safeHref(mark.attrs.href);
    return ["a", href ? { href, title: mark.attrs.title, target: "_blank", rel: "noopener noreferrer" } : { title: mark.attrs.title }, 0] as const;
  },
};

export const cardSchema = new Schema({
  nodes: addListNodes(basic.spec.nodes, "paragraph block*", "block"),
  marks: basic.spec.marks.update("link", link as never),
});

export function emptyDoc(): PMNode {
  return cardSchema.node("doc", null, [cardSchema.node("paragraph")]);
}

// A plain text as a document: one paragraph per line, so its line breaks are kept.
export function docFromText(text: string): PMNode {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  return cardSchema.node("doc", null, lines.map((l) => cardSchema.node("paragraph", null, l ? [cardSchema.text(l)] : [])));
}

// The stored body as a document: its JSON when that is a document of this schema, else the
// plain text; null when the card has neither.
export function docFromStored(bodyJson: string | null | undefined, bodyText: string | null | undefined): PMNode | null {
  if (bodyJson) {
    try {
      const json = JSON.parse(bodyJson);
      if (json && typeof json === "object" && json.type === "doc") {
        const doc = cardSchema.nodeFromJSON(json);
        doc.check();
        return doc;
      }
    } catch {
      // not a document of this schema: fall back to the text
    }
  }
  if (bodyText) return docFromText(bodyText);
  return null;
}

// The plain text of a document: blocks and hard breaks become line breaks.
export function docText(doc: PMNode): string {
  const lines: string[] = [];
  doc.descendants((node) => {
    if (node.isTextblock) {
      let line = "";
      node.forEach((child) => {
        line += child.isText ? child.text : child.type.name === "hard_break" ? "\n" : "";
      });
      lines.push(line);
      return false;
    }
    return true;
  });
  return lines.join("\n").replace(/\n+$/, "");
}

export function docJson(doc: PMNode): string {
  return JSON.stringify(doc.toJSON());
}
