// A card body shown without an editor (cheap enough for hundreds of cards on one canvas).
import { useLayoutEffect, useRef } from "preact/hooks";
import { DOMSerializer, type Node as PMNode } from "prosemirror-model";
import { cardSchema } from "./schema";

const serializer = DOMSerializer.fromSchema(cardSchema);

export function RichText({ doc }: { doc: PMNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.replaceChildren(serializer.serializeFragment(doc.content, { document }));
  }, [doc]);
  return <div ref={ref} class="ProseMirror rich-text" />;
}
