// A card body shown without an editor (cheap enough for hundreds of cards on one canvas).
import { useLayoutEffect, useRef } from "preact/hooks";
import { DOMSerializer, type Node as PMNode } from "prosemirror-model";
import { cardSchema } from "./schema";

const serializer = DOMSerializer.fromSchema(cardSchema);

// A canvas takes cards out of the page when they scroll far away and puts them back when they
// come near again: each document is serialized once, and shown again as a native copy of that.
const rendered = new WeakMap<PMNode, DocumentFragment>();

export function renderedDoc(doc: PMNode): DocumentFragment {
  let fragment = rendered.get(doc);
  if (!fragment) {
    fragment = serializer.serializeFragment(doc.content, { document }) as DocumentFragment;
    rendered.set(doc, fragment);
  }
  return fragment.cloneNode(true) as DocumentFragment;
}

export function RichText({ doc }: { doc: PMNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    ref.current?.replaceChildren(renderedDoc(doc));
  }, [doc]);
  return <div ref={ref} class="ProseMirror rich-text" />;
}
