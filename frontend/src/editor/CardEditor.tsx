// The card body editor: ProseMirror with paragraphs, headings, lists, bold/italic/code and links.
// Markdown-like shortcuts ("# ", "- ", "1. ", "> ") start blocks; Ctrl+B/I/` toggle marks.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Node as PMNode, MarkType, NodeType } from "prosemirror-model";
import { EditorState, Selection, type Command, type Transaction } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { history, undo, redo } from "prosemirror-history";
import { keymap } from "prosemirror-keymap";
import { baseKeymap, toggleMark, setBlockType, wrapIn, chainCommands, exitCode } from "prosemirror-commands";
import { splitListItem, liftListItem, sinkListItem, wrapInList } from "prosemirror-schema-list";
import { inputRules, wrappingInputRule, textblockTypeInputRule, smartQuotes, emDash, ellipsis } from "prosemirror-inputrules";
import { cardSchema as s, safeHref } from "./schema";

function rules() {
  return inputRules({
    rules: [
      ...smartQuotes, ellipsis, emDash,
      wrappingInputRule(/^\s*>\s$/, s.nodes.blockquote),
      wrappingInputRule(/^\s*([-+*])\s$/, s.nodes.bulletList),
      wrappingInputRule(/^(\d+)\.\s$/, s.nodes.orderedList, (m) => ({ start: +m[1] }), (m, node) => node.childCount + node.attrs.start === +m[1]),
      textblockTypeInputRule(/^(#{1,3})\s$/, s.nodes.heading, (m) => ({ level: m[1].length })),
      textblockTypeInputRule(/^```$/, s.nodes.codeBlock),
    ],
  });
}

const hardBreak: Command = chainCommands(exitCode, (state, dispatch) => {
  dispatch?.(state.tr.replaceSelectionWith(s.nodes.hardBreak.create()).scrollIntoView());
  return true;
});

export function editorPlugins() {
  return [
    rules(),
    history(),
    keymap({
      "Mod-z": undo, "Shift-Mod-z": redo, "Mod-y": redo,
      "Mod-b": toggleMark(s.marks.bold), "Mod-i": toggleMark(s.marks.italic), "Mod-`": toggleMark(s.marks.code),
      "Shift-Enter": hardBreak,
      Enter: splitListItem(s.nodes.listItem),
      "Mod-[": liftListItem(s.nodes.listItem), "Mod-]": sinkListItem(s.nodes.listItem),
      Tab: sinkListItem(s.nodes.listItem), "Shift-Tab": liftListItem(s.nodes.listItem),
      "Shift-Ctrl-0": setBlockType(s.nodes.paragraph),
      "Shift-Ctrl-1": setBlockType(s.nodes.heading, { level: 1 }),
      "Shift-Ctrl-2": setBlockType(s.nodes.heading, { level: 2 }),
      "Shift-Ctrl-3": setBlockType(s.nodes.heading, { level: 3 }),
    }),
    keymap(baseKeymap),
  ];
}

function markActive(state: EditorState, type: MarkType): boolean {
  const { from, $from, to, empty } = state.selection;
  if (empty) return Boolean(type.isInSet(state.storedMarks || $from.marks()));
  return state.doc.rangeHasMark(from, to, type);
}

function blockActive(state: EditorState, type: NodeType, attrs?: Record<string, unknown>): boolean {
  const { $from } = state.selection;
  for (let d = $from.depth; d > 0; d--) {
    const node = $from.node(d);
    if (node.type === type && (!attrs || Object.entries(attrs).every(([k, v]) => node.attrs[k] === v))) return true;
  }
  return false;
}

const toggleHeading = (level: number): Command => (state, dispatch) =>
  blockActive(state, s.nodes.heading, { level })
    ? setBlockType(s.nodes.paragraph)(state, dispatch)
    : setBlockType(s.nodes.heading, { level })(state, dispatch);

const toggleList = (type: NodeType): Command => (state, dispatch) =>
  blockActive(state, type) ? liftListItem(s.nodes.listItem)(state, dispatch) : wrapInList(type)(state, dispatch);

// Adds a link over the selection, or removes the one there. The address is asked from the
// user; only web and mail addresses are taken.
export const toggleLink = (ask: () => string | null): Command => (state, dispatch) => {
  const { from, to, empty } = state.selection;
  if (markActive(state, s.marks.link)) return toggleMark(s.marks.link)(state, dispatch);
  if (empty) return false;
  if (!dispatch) return true;
  const href = safeHref(ask());
  if (!href) return false;
  dispatch(state.tr.addMark(from, to, s.marks.link.create({ href })));
  return true;
};

interface ToolButton { label: string; title: string; run: Command; active?: (st: EditorState) => boolean }

const TOOLS: ToolButton[] = [
  { label: "B", title: "Bold (Ctrl+B)", run: toggleMark(s.marks.bold), active: (st) => markActive(st, s.marks.bold) },
  { label: "I", title: "Italic (Ctrl+I)", run: toggleMark(s.marks.italic), active: (st) => markActive(st, s.marks.italic) },
  { label: "</>", title: "Code (Ctrl+`)", run: toggleMark(s.marks.code), active: (st) => markActive(st, s.marks.code) },
  { label: "H1", title: "Heading 1", run: toggleHeading(1), active: (st) => blockActive(st, s.nodes.heading, { level: 1 }) },
  { label: "H2", title: "Heading 2", run: toggleHeading(2), active: (st) => blockActive(st, s.nodes.heading, { level: 2 }) },
  { label: "H3", title: "Heading 3", run: toggleHeading(3), active: (st) => blockActive(st, s.nodes.heading, { level: 3 }) },
  { label: "•", title: "Bulleted list", run: toggleList(s.nodes.bulletList), active: (st) => blockActive(st, s.nodes.bulletList) },
  { label: "1.", title: "Numbered list", run: toggleList(s.nodes.orderedList), active: (st) => blockActive(st, s.nodes.orderedList) },
  { label: "“", title: "Quote", run: wrapIn(s.nodes.blockquote) },
  { label: "↗", title: "Link", run: toggleLink(() => window.prompt("Link address (https://…)")), active: (st) => markActive(st, s.marks.link) },
];

// `onChange` gets every new document; `onDone` is called when the editor loses focus.
export function CardEditor({ doc, onChange, onDone, autoFocus }: {
  doc: PMNode;
  onChange: (doc: PMNode) => void;
  onDone?: () => void;
  autoFocus?: boolean;
}) {
  const mount = useRef<HTMLDivElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const [state, setState] = useState<EditorState | null>(null);
  const latest = useRef({ onChange, onDone });
  latest.current = { onChange, onDone };

  useEffect(() => {
    const v = new EditorView(mount.current!, {
      state: EditorState.create({ doc, plugins: editorPlugins() }),
      attributes: { "aria-label": "Card text", role: "textbox", "aria-multiline": "true", "data-testid": "card-editor" },
      dispatchTransaction(tr: Transaction) {
        const next = v.state.apply(tr);
        v.updateState(next);
        setState(next);
        if (tr.docChanged) latest.current.onChange(next.doc);
      },
    });
    view.current = v;
    setState(v.state);
    if (autoFocus) {
      // Opening a card to write in it continues its text: the caret goes to the end, not the start.
      v.dispatch(v.state.tr.setSelection(Selection.atEnd(v.state.doc)));
      v.focus();
    }
    return () => v.destroy();
    // The editor owns its document once mounted; a new `doc` prop does not reset it.
  }, []);

  const onFocusOut = (e: FocusEvent) => {
    const next = e.relatedTarget as Node | null;
    if (next && root.current?.contains(next)) return;
    latest.current.onDone?.();
  };

  return (
    <div ref={root} class="card-editor" onFocusOut={onFocusOut}>
      <div class="editor-toolbar" role="toolbar" aria-label="Formatting">
        {TOOLS.map((t) => (
          <button key={t.label} type="button" title={t.title} aria-label={t.title}
            class={state && t.active?.(state) ? "btn small on" : "btn small"}
            aria-pressed={state && t.active ? t.active(state) : undefined}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => { const v = view.current; if (v) { t.run(v.state, v.dispatch, v); v.focus(); } }}>
            {t.label}
          </button>
        ))}
      </div>
      <div ref={mount} />
    </div>
  );
}
