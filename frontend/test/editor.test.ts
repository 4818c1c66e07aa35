import { describe, expect, it } from "vitest";
import { EditorState, TextSelection } from "prosemirror-state";
import { cardSchema as s, docFromStored, docFromText, docJson, docText, safeHref } from "../src/editor/schema";
import { toggleLink } from "../src/editor/CardEditor";

const listWithBold = s.node("doc", null, [
  s.node("heading", { level: 2 }, [s.text("Plan")]),
  s.node("bullet_list", null, [
    s.node("list_item", null, [s.node("paragraph", null, [s.text("first "), s.text("bold", [s.marks.strong.create()])])]),
    s.node("list_item", null, [s.node("paragraph", null, [s.text("second")])]),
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

  it("has nothing to show for a card with neither", () => {
    expect(docFromStored(null, null)).toBeNull();
    expect(docFromStored("{}", "")).toBeNull();
  });

  it("turns a hard break into a line break of the plain text", () => {
    const doc = s.node("doc", null, [s.node("paragraph", null, [s.text("a"), s.node("hard_break"), s.text("b")])]);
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
