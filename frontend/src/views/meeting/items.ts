// The items of a summary (key points, decisions, action items) as the texts a view lists.

// One summary item as text; action items come as objects with "action", "owner" and "dueDate".
export function itemText(v: unknown): string {
  if (typeof v === "string") return v;
  const o = v as { action?: unknown; text?: unknown; owner?: unknown; dueDate?: unknown } | null;
  const what = o && typeof o === "object" ? (typeof o.action === "string" ? o.action : typeof o.text === "string" ? o.text : null) : null;
  if (what === null) return JSON.stringify(v);
  return what + (typeof o!.owner === "string" && o!.owner ? ` — ${o!.owner}` : "") + (typeof o!.dueDate === "string" && o!.dueDate ? ` (due ${o!.dueDate})` : "");
}

export function itemList(value: unknown): string[] {
  if (Array.isArray(value)) return value.map(itemText);
  if (typeof value === "string") {
    try {
      return itemList(JSON.parse(value));
    } catch {
      return value ? [value] : [];
    }
  }
  return [];
}
