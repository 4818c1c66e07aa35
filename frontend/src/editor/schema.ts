// The rich-text schema of card bodies: paragraphs, headings, lists, quotes and code blocks, with
// bold, italic, code and link marks. The JSON of a document in this schema is what a card
// stores as `bodyJson`; `bodyText` is its plain text. Node and mark names are the ones every
// other reader of `bodyJson` knows (the Markdown export, the note chat, the memory's chunker and
// sync peers): `bulletList`, `listItem`, `hardBreak`, `codeBlock`, `bold`, `italic`, ...
import { Schema, type MarkSpec, type NodeSpec, type Node as PMNode } from "prosemirror-model";
import { schema as basic } from "prosemirror-schema-basic";

// Only web and mail addresses become live links; anything else (a script URL pasted in) is kept
// as text of the mark but never as a target.
export function safeHref(href: unknown): string | null {
  if (typeof href !== "string") return null;
  const h = href.trim();
  return /^(https?:\/\/|mailto:)/i.test(h) ? h : null;
}

const base = (name: string): NodeSpec => basic.spec.nodes.get(name)!;

const nodes: Record<string, NodeSpec> = {
  doc: base("doc"),
  paragraph: base("paragraph"),
  blockquote: base("blockquote"),
  horizontalRule: base("horizontal_rule"),
  heading: base("heading"),
  codeBlock: {
    ...base("code_block"),
    attrs: { language: { default: null } },
    parseDOM: [{ tag: "pre", preserveWhitespace: "full", getAttrs: (dom) => ({ language: (dom as HTMLElement).getAttribute("data-language") || null }) }],
    toDOM: (node) => ["pre", node.attrs.language ? { "data-language": node.attrs.language } : {}, ["code", 0]],
  },
  text: base("text"),
  hardBreak: base("hard_break"),
  bulletList: {
    content: "listItem+",
    group: "block",
    parseDOM: [{ tag: "ul:not([data-type])" }],
    toDOM: () => ["ul", 0],
  },
  orderedList: {
    content: "listItem+",
    group: "block",
    attrs: { start: { default: 1 } },
    parseDOM: [{ tag: "ol", getAttrs: (dom) => ({ start: (dom as HTMLElement).hasAttribute("start") ? +(dom as HTMLElement).getAttribute("start")! : 1 }) }],
    toDOM: (node) => ["ol", node.attrs.start === 1 ? {} : { start: node.attrs.start }, 0],
  },
  listItem: {
    content: "paragraph block*",
    defining: true,
    parseDOM: [{ tag: "li:not([data-checked])" }],
    toDOM: () => ["li", 0],
  },
  taskList: {
    content: "taskItem+",
    group: "block",
    parseDOM: [{ tag: 'ul[data-type="taskList"]', priority: 60 }],
    toDOM: () => ["ul", { "data-type": "taskList" }, 0],
  },
  taskItem: {
    content: "paragraph block*",
    defining: true,
    attrs: { checked: { default: false } },
    parseDOM: [{ tag: "li[data-checked]", priority: 60, getAttrs: (dom) => ({ checked: (dom as HTMLElement).getAttribute("data-checked") === "true" }) }],
    toDOM: (node) => ["li", { "data-checked": node.attrs.checked ? "true" : "false" }, 0],
  },
  mention: {
    inline: true,
    group: "inline",
    atom: true,
    selectable: false,
    attrs: { id: { default: null }, label: { default: null } },
    parseDOM: [{ tag: "span[data-mention]", getAttrs: (dom) => ({ id: (dom as HTMLElement).getAttribute("data-id"), label: (dom as HTMLElement).getAttribute("data-label") }) }],
    toDOM: (node) => ["span", { "data-mention": "", "data-id": node.attrs.id ?? "", "data-label": node.attrs.label ?? "", class: "mention" }, `@${node.attrs.label ?? node.attrs.id ?? ""}`],
  },
};

const baseMark = (name: string): MarkSpec => basic.spec.marks.get(name)!;

const marks: Record<string, MarkSpec> = {
  link: {
    ...baseMark("link"),
    toDOM(mark) {
      const href = safeHref(mark.attrs.href);
      return ["a", href ? { href, title: mark.attrs.title, target: "_blank", rel: "noopener noreferrer" } : { title: mark.attrs.title }, 0];
    },
  },
  italic: baseMark("em"),
  bold: baseMark("strong"),
  code: baseMark("code"),
};

export const cardSchema = new Schema({ nodes, marks });

// Cards written by earlier versions use the names of prosemirror-schema-basic; they open in
// the current names and are stored in them at their next save.
const OLD_NODES: Record<string, string> = {
  bullet_list: "bulletList",
  ordered_list: "orderedList",
  list_item: "listItem",
  hard_break: "hardBreak",
  code_block: "codeBlock",
  horizontal_rule: "horizontalRule",
};
const OLD_MARKS: Record<string, string> = { strong: "bold", em: "italic" };

type JsonNode = { type?: unknown; attrs?: Record<string, unknown>; content?: unknown; marks?: unknown; [k: string]: unknown };

export function upgradeStoredJson(node: unknown): unknown {
  if (!node || typeof node !== "object" || Array.isArray(node)) return node;
  const n = { ...(node as JsonNode) };
  if (typeof n.type === "string" && n.type in OLD_NODES) {
    const old = n.type;
    n.type = OLD_NODES[old];
    if (old === "ordered_list" && n.attrs && "order" in n.attrs) {
      const { order, ...rest } = n.attrs;
      n.attrs = { ...rest, start: order };
    }
    if (old === "code_block" && n.attrs && "params" in n.attrs) {
      const { params, ...rest } = n.attrs;
      n.attrs = { ...rest, language: params || null };
    }
  }
  if (Array.isArray(n.content)) n.content = n.content.map(upgradeStoredJson);
  if (Array.isArray(n.marks))
    n.marks = n.marks.map((m) => {
      const mark = m as JsonNode;
      return mark && typeof mark.type === "string" && mark.type in OLD_MARKS ? { ...mark, type: OLD_MARKS[mark.type] } : m;
    });
  return n;
}

export function emptyDoc(): PMNode {
  return cardSchema.node("doc", null, [cardSchema.node("paragraph")]);
}

// A plain text as a document: one paragraph per line, so its line breaks are kept.
export function docFromText(text: string): PMNode {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  return cardSchema.node("doc", null, lines.map((l) => cardSchema.node("paragraph", null, l ? [cardSchema.text(l)] : [])));
}

// The stored body as a document: its JSON when that is a document of this schema (or of the
// earlier one), else the plain text; null when the card has neither.
export function docFromStored(bodyJson: string | null | undefined, bodyText: string | null | undefined): PMNode | null {
  if (bodyJson) {
    try {
      const json = JSON.parse(bodyJson);
      if (json && typeof json === "object" && json.type === "doc") {
        const doc = cardSchema.nodeFromJSON(upgradeStoredJson(json));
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
        line += child.isText ? child.text : child.type.name === "hardBreak" ? "\n" : child.type.name === "mention" ? `@${child.attrs.label ?? child.attrs.id ?? ""}` : "";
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
