// Canvas layouts as the front end applies them: each item goes into the first lane whose match
// rule it satisfies; each lane sorts its items and stacks or grids them.
import type { LayoutRecord } from "./api";

export interface LayoutItem {
  id: string;
  type: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  width: number;
  height: number;
  x: number;
  y: number;
  hasBody: boolean;
}

export interface Placement { id: string; x: number; y: number; width: number; height: number }

type Json = any;

// The file name an export is saved under.
export function layoutFileName(name: string): string {
  let slug = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 60);
  if (!slug) slug = "layout";
  return `${slug}.quorlen-layout.json`;
}

// Presets first, then the user's own; each group keeps the back end's order (pinned, recent).
export function presetsFirst(list: LayoutRecord[]): LayoutRecord[] {
  return [...list.filter((l) => l.kind === "preset"), ...list.filter((l) => l.kind !== "preset")];
}

const DAY = 86_400_000;

function inWindow(time: number, window: string, now: number): boolean {
  const d = new Date(now);
  const startOfDay = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  switch (window) {
    case "today": return time >= startOfDay;
    case "yesterday": return time >= startOfDay - DAY && time < startOfDay;
    case "last_7_days": case "last7_days": return time >= now - 7 * DAY;
    case "last_30_days": case "last30_days": return time >= now - 30 * DAY;
    case "this_week": {
      const monday = startOfDay - ((d.getDay() + 6) % 7) * DAY;
      return time >= monday;
    }
    case "this_month": return time >= new Date(d.getFullYear(), d.getMonth(), 1).getTime();
    case "older": return time < now - 30 * DAY;
    default: return false;
  }
}

function conditionHolds(c: Json, item: LayoutItem, now: number): boolean {
  switch (c?.kind) {
    case "any": return true;
    case "type": return Array.isArray(c.values) && c.values.includes(item.type);
    // Items carry no tags here: only "none" can hold.
    case "tag": return c.mode === "none";
    case "content": return c.field === "has_body" ? item.hasBody === c.value : c.value === false;
    case "source": return false;
    case "title": {
      const cs = c.caseSensitive === true;
      const title = cs ? item.title : item.title.toLowerCase();
      const value = cs ? String(c.value ?? "") : String(c.value ?? "").toLowerCase();
      if (c.operator === "contains") return title.includes(value);
      if (c.operator === "starts_with") return title.startsWith(value);
      if (c.operator === "ends_with") return title.endsWith(value);
      try {
        return new RegExp(String(c.value ?? ""), cs ? "" : "i").test(item.title);
      } catch {
        return false;
      }
    }
    case "date": {
      const time = c.field === "updatedAt" ? item.updatedAt : item.createdAt;
      if (c.absolute?.start && time < Date.parse(c.absolute.start)) return false;
      if (c.absolute?.end && time > Date.parse(c.absolute.end)) return false;
      if (c.relative?.window && !inWindow(time, c.relative.window, now)) return false;
      return true;
    }
    default: return false;
  }
}

export function ruleHolds(rule: Json, item: LayoutItem, now = Date.now()): boolean {
  const conditions: Json[] = rule?.conditions ?? [];
  const result = rule?.combinator === "OR" ? conditions.some((c) => conditionHolds(c, item, now))
    : conditions.every((c) => conditionHolds(c, item, now));
  return rule?.negate === true ? !result : result;
}

function sortItems(items: LayoutItem[], sort: Json): LayoutItem[] {
  const key: string = sort?.key ?? "manual";
  const value = (i: LayoutItem): number | string => {
    switch (key) {
      case "createdAt": return i.createdAt;
      case "updatedAt": return i.updatedAt;
      case "title": return i.title.toLowerCase();
      case "size": return i.width * i.height;
      case "type": return i.type;
      default: return i.y * 100_000 + i.x;
    }
  };
  const sorted = [...items].sort((a, b) => {
    const va = value(a), vb = value(b);
    return va < vb ? -1 : va > vb ? 1 : 0;
  });
  return sort?.direction === "desc" ? sorted.reverse() : sorted;
}

const DENSITY: Record<string, number> = { compact: 0.75, comfortable: 1, spacious: 1.5 };

// New places for the items; items that no lane takes keep theirs when the fallback is "skip".
export function applyLayout(specJson: string, items: LayoutItem[], now = Date.now()): Placement[] {
  const spec: Json = JSON.parse(specJson);
  const lanes: Json[] = [...(spec.lanes ?? [])].filter((l) => !String(l.label ?? "").startsWith("__dynamic_"));
  const buckets = lanes.map(() => [] as LayoutItem[]);
  const rest: LayoutItem[] = [];
  for (const item of items) {
    const i = lanes.findIndex((l) => ruleHolds(l.match, item, now));
    if (i >= 0) buckets[i].push(item);
    else rest.push(item);
  }
  const fallback = spec.fallback?.kind;
  if (fallback === "append_lane" || fallback === "prepend_lane") {
    const lane = { label: spec.fallback.laneLabel ?? "Other", size: { mode: "auto" }, arrangement: { kind: "stack", itemGap: 16, itemPadding: 16, density: "comfortable" }, sort: { key: "manual", direction: "asc" } };
    if (fallback === "append_lane") { lanes.push(lane); buckets.push(rest); } else { lanes.unshift(lane); buckets.unshift(rest); }
  }
  const vertical = spec.direction === "vertical";
  const padding = Number(spec.canvasPadding ?? 0);
  const gap = Number(spec.laneGap ?? 0);
  const origin = spec.origin?.kind === "fixed" ? { x: Number(spec.origin.x ?? 0), y: Number(spec.origin.y ?? 0) } : { x: padding, y: padding };
  const out: Placement[] = [];
  let offset = 0;
  lanes.forEach((lane, li) => {
    const members = sortItems(buckets[li], lane.sort);
    const a = lane.arrangement ?? {};
    const factor = DENSITY[a.density] ?? 1;
    const itemGap = Number(a.itemGap ?? 16) * factor;
    const itemPad = Number(a.itemPadding ?? 16) * factor;
    const widest = members.reduce((m, i) => Math.max(m, i.width), 0);
    let extent = lane.size?.mode === "fixed" ? Number(lane.size.value ?? 160) : Math.max(widest + 2 * itemPad, Number(lane.size?.min ?? 0));
    const columns = a.kind === "grid" ? (typeof a.columns === "number" && a.columns > 0 ? a.columns : Math.max(1, Math.ceil(Math.sqrt(members.length)))) : 1;
    if (a.kind === "grid" && lane.size?.mode !== "fixed") extent = Math.max(extent, columns * (widest + itemGap) + 2 * itemPad);
    const placeItems = a.kind === "single" ? members.slice(0, 1) : members;
    const cellWidth = (w: LayoutItem) => (typeof a.itemWidth === "number" ? a.itemWidth : a.itemWidth === "fit-lane" && columns === 1 ? Math.max(40, extent - 2 * itemPad) : w.width);
    const cellHeight = (h: LayoutItem) => (typeof a.itemHeight === "number" ? a.itemHeight : h.height);
    let along = itemPad;
    let rowHeight = 0;
    placeItems.forEach((item, n) => {
      const col = n % columns;
      if (col === 0 && n > 0) { along += rowHeight + itemGap; rowHeight = 0; }
      const w = cellWidth(item), h = cellHeight(item);
      const across = itemPad + col * ((a.kind === "grid" ? widest : w) + itemGap);
      const x = vertical ? origin.x + across : origin.x + offset + across;
      const y = vertical ? origin.y + offset + along : origin.y + along;
      out.push({ id: item.id, x: Math.round(x), y: Math.round(y), width: Math.round(w), height: Math.round(h) });
      rowHeight = Math.max(rowHeight, h);
    });
    const used = vertical ? along + rowHeight + itemPad : extent;
    offset += (members.length || !vertical ? used : 0) + gap;
  });
  return out;
}
