// Markdown from a language model (reports, summaries) shown as formatted text. The text is cut
// into tokens by `marked` and every token becomes a Preact element: nothing is handed to the page
// as HTML, raw HTML in the text shows as the characters it is, and a link goes only to a web or
// mail address.
import { h, type ComponentChildren } from "preact";
import { Lexer, type Token, type Tokens } from "marked";

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'", nbsp: "\u00a0", "#39": "'" };

// The lexer leaves character references as written; the page shows the characters.
function decode(text: string): string {
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+\d*);/gi, (whole, name: string) => {
    if (name[0] === "#") {
      const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return ENTITIES[name.toLowerCase()] ?? whole;
  });
}

export function safeHref(href: string): string | null {
  const h = href.trim();
  return /^(https?:\/\/|mailto:)/i.test(h) ? h : null;
}

function inline(tokens: Token[] | undefined): ComponentChildren[] {
  return (tokens ?? []).map((t, i) => inlineToken(t, i));
}

function inlineToken(t: Token, key: number): ComponentChildren {
  switch (t.type) {
    case "strong": return <strong key={key}>{inline(t.tokens)}</strong>;
    case "em": return <em key={key}>{inline(t.tokens)}</em>;
    case "del": return <del key={key}>{inline(t.tokens)}</del>;
    case "codespan": return <code key={key}>{decode(t.text)}</code>;
    case "br": return <br key={key} />;
    case "link": {
      const href = safeHref((t as Tokens.Link).href);
      const children = inline(t.tokens);
      return href ? <a key={key} href={href} target="_blank" rel="noopener noreferrer">{children}</a> : <span key={key}>{children}</span>;
    }
    case "image": return <span key={key}>{decode((t as Tokens.Image).text)}</span>;
    case "checkbox": return <input key={key} type="checkbox" checked={(t as Tokens.Checkbox).checked} disabled />;
    case "text": return "tokens" in t && t.tokens?.length ? <span key={key}>{inline(t.tokens)}</span> : decode(t.text);
    default: return "text" in t && typeof t.text === "string" ? decode(t.text) : t.raw;  // escapes, raw HTML
  }
}

function block(t: Token, key: number): ComponentChildren {
  switch (t.type) {
    case "space": case "def": return null;
    case "heading": {
      // A report's own headings sit below the heading of the panel that shows it.
      return h(`h${Math.min(6, (t as Tokens.Heading).depth + 2)}`, { key }, inline(t.tokens));
    }
    case "paragraph": return <p key={key}>{inline(t.tokens)}</p>;
    case "text": return <p key={key}>{"tokens" in t && t.tokens ? inline(t.tokens) : decode(t.text)}</p>;
    case "hr": return <hr key={key} />;
    case "code": return <pre key={key}><code>{(t as Tokens.Code).text}</code></pre>;
    case "blockquote": return <blockquote key={key}>{blocks((t as Tokens.Blockquote).tokens)}</blockquote>;
    case "list": {
      const list = t as Tokens.List;
      const items = list.items.map((item, i) => (
        <li key={i}>{item.tokens.map((c, j) => (c.type === "text" && !list.loose ? <span key={j}>{inlineToken(c, j)}</span> : c.type === "checkbox" ? inlineToken(c, j) : block(c, j)))}</li>
      ));
      return list.ordered ? <ol key={key} start={typeof list.start === "number" ? list.start : undefined}>{items}</ol> : <ul key={key}>{items}</ul>;
    }
    case "table": {
      const table = t as Tokens.Table;
      const align = (a: string | null) => (a ? { textAlign: a } : undefined);
      return (
        <div key={key} class="md-table">
          <table>
            <thead><tr>{table.header.map((c, i) => <th key={i} style={align(c.align)}>{inline(c.tokens)}</th>)}</tr></thead>
            <tbody>{table.rows.map((row, r) => <tr key={r}>{row.map((c, i) => <td key={i} style={align(c.align)}>{inline(c.tokens)}</td>)}</tr>)}</tbody>
          </table>
        </div>
      );
    }
    case "html": return <p key={key}>{t.text}</p>;
    default: return "tokens" in t && t.tokens ? <p key={key}>{inline(t.tokens)}</p> : null;
  }
}

function blocks(tokens: Token[]): ComponentChildren[] {
  return tokens.map((t, i) => block(t, i));
}

// `inline` renders one line (a summary's bullet) without a paragraph around it.
export function Markdown({ text, inline: oneLine, testId }: { text: string; inline?: boolean; testId?: string }) {
  if (oneLine) return <span class="markdown" data-testid={testId}>{inline(Lexer.lexInline(text, { gfm: true }))}</span>;
  return <div class="markdown" data-testid={testId}>{blocks(Lexer.lex(text, { gfm: true }))}</div>;
}

// Puts text on the clipboard; where the page may not use the clipboard interface, through a
// selected text box.
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // fall through
  }
  const box = document.createElement("textarea");
  box.value = text;
  box.setAttribute("readonly", "");
  box.style.position = "fixed";
  box.style.opacity = "0";
  document.body.appendChild(box);
  box.select();
  const ok = document.execCommand?.("copy") ?? false;
  box.remove();
  if (!ok) throw new Error("The clipboard could not be used.");
}
