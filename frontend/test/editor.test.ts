import { describe, expect, it } from "vitest";
import { EditorState, TextSelection } from "prosemirror-state";
import { cardSchema as s, docFromStored, docFromText, docJson, docText, safeHref } from "../src/editor/schema";
import { toggleLink } from "../src/editor/CardEditor";

const listWithBold = s.node("doc", null, [
  s.node("heading", { level: 2 }, [s.text("Plan")]),
  s.node("bulletList", null, [
    s.node("listItem", null, [s.node("paragraph", null, [s.text("first "), s.text("bold", [s.marks.bold.create()])])]),
    s.node("listItem", null, [s.node("paragraph", null, [s.text("second")])]),
  ]),
]);

describe("card bodies", () => {
  it("keeps a document through its stored JSON and gives its plain text line by line", () => {
    const back = docFromStored(docJson(listWithBold), null)!;
    expect(back.eq(listWithBold)).toBe(true);
    expect(docText(back)).toBe("Plan\nfirst bold\nsecond");
  });

  it.each([
    ["no JSON: the text with its line breaks", null, "one\n\nthree", "one\n\nthree"],
    ["JSON that is not a document of the schema", '{"type":"doc","content":[{"type":"widget"}]}', "kept text", "kept text"],
    ["an empty object from the canvas commands", "{}", "a\r\nb", "a\nb"],
    ["broken JSON", "{not json", "fallback", "fallback"],
  ])("falls back to the plain text for %s", (_, json, text, expected) => {
    const doc = docFromStored(json, text)!;
    expect(docText(doc)).toBe(expected);
    expect(doc.childCount).toBe(expected.split("\n").length);
  });

  it("writes the node and mark names the other readers of a card body know", () => {
    const json = JSON.parse(docJson(s.node("doc", null, [
      s.node("orderedList", { start: 3 }, [s.node("listItem", null, [s.node("paragraph", null, [s.text("x", [s.marks.bold.create(), s.marks.italic.create()]), s.node("hardBreak")])])]),
      s.node("codeBlock", { language: "js" }, [s.text("let a")]),
    ])));
    const names = JSON.stringify(json).match(/"type":"[^"]+"/g);
    expect(names).toEqual(['"type":"doc"', '"type":"orderedList"', '"type":"listItem"', '"type":"paragraph"', '"type":"text"', '"type":"italic"', '"type":"bold"',
      '"type":"hardBreak"', '"type":"codeBlock"', '"type":"text"']);
    expect(json.content[0].attrs).toEqual({ start: 3 });
  });

  it("opens a body written by another client in the same form, mentions and task lists included", () => {
    const stored = { type: "doc", content: [
      { type: "bulletList", content: [{ type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "ship", marks: [{ type: "bold" }] }] }] }] },
      { type: "taskList", content: [{ type: "taskItem", attrs: { checked: true }, content: [{ type: "paragraph", content: [{ type: "text", text: "done" }] }] }] },
      { type: "paragraph", content: [{ type: "text", text: "ask " }, { type: "mention", attrs: { id: "u1", label: "Ana" } }] },
    ] };
    const doc = docFromStored(JSON.stringify(stored), "flattened")!;
    expect(doc.child(0).type.name).toBe("bulletList");
    expect(doc.child(0).firstChild!.firstChild!.firstChild!.marks.map((m) => m.type.name)).toEqual(["bold"]);
    expect(docText(doc)).toBe("ship\ndone\nask @Ana");
    expect(JSON.parse(docJson(doc))).toEqual(stored);
  });

  it("opens a body in the earlier names and saves it in the current ones", () => {
    const old = { type: "doc", content: [
      { type: "ordered_list", attrs: { order: 2 }, content: [{ type: "list_item", content: [{ type: "paragraph", content: [
        { type: "text", text: "a", marks: [{ type: "strong" }, { type: "em" }] }, { type: "hard_break" }, { type: "text", text: "b" }] }] }] },
      { type: "code_block", content: [{ type: "text", text: "x" }] },
      { type: "horizontal_rule" },
    ] };
    const doc = docFromStored(JSON.stringify(old), "plain")!;
    expect(docText(doc)).toBe("a\nb\nx");
    const saved = JSON.parse(docJson(doc));
    expect(saved.content.map((n: { type: string }) => n.type)).toEqual(["orderedList", "codeBlock", "horizontalRule"]);
    expect(saved.content[0].attrs).toEqual({ start: 2 });
    const text = saved.content[0].content[0].content[0].content;
    expect(text[0].marks.map((m: { type: string }) => m.type).sort()).toEqual(["bold", "italic"]);
    expect(text[1].type).toBe("hardBreak");
  });

  it("has nothing to show for a card with neither", () => {
    expect(docFromStored(null, null)).toBeNull();
    expect(docFromStored("{}", "")).toBeNull();
  });

  it("turns a hard break into a line break of the plain text", () => {
    const doc = s.node("doc", null, [s.node("paragraph", null, [s.text("a"), s.node("hardBreak"), s.text("b")])]);
    expect(docText(doc)).toBe("a\nb");
    expect(docText(docFromText(""))).toBe("");
  });
});

describe("links", () => {
  it.each([
    ["https://example.org/x", "https://example.org/x"],
    ["  mailto:a@b.c ", "mailto:a@b.c"],
    ["javascript:alert(1)", null],
    ["data:text/html,hi", null],
    ["/relative", null],
    [42, null],
  ])("%s is taken as %s", (href, expected) => {
    expect(safeHref(href)).toBe(expected);
  });

  it("never writes a refused address into the document", () => {
    const doc = s.node("doc", null, [s.node("paragraph", null, [s.text("click")])]);
    const state = EditorState.create({ doc, selection: TextSelection.create(doc, 1, 6) });
    let next: EditorState | null = null;
    expect(toggleLink(() => "javascript:alert(1)")(state, (tr) => (next = state.apply(tr)))).toBe(false);
    expect(next).toBeNull();
    expect(toggleLink(() => "https://ok.example")(state, (tr) => (next = state.apply(tr)))).toBe(true);
    expect(next!.doc.firstChild!.firstChild!.marks[0].attrs.href).toBe("https://ok.example");
  });
});
