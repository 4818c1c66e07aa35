// Hash routes, so that a reload or a second window opens the same place:
//   #/meetings, #/meetings/:id, #/notes, #/notes/:id, #/settings, #/settings/:section, and one
//   route without an argument for each of the other views (#/calendar, #/library, ...).
import { signal } from "@preact/signals";

// Views reached by their name alone.
const PLAIN_VIEWS = ["calendar", "library", "models", "integrations", "tasks", "graph", "profile", "memory"] as const;
export type PlainView = (typeof PLAIN_VIEWS)[number];

export type Route =
  | { view: "meetings"; id?: string }
  | { view: "notes"; id?: string }
  | { view: "settings"; section?: string }
  | { view: PlainView };

const PLAIN = new Set<string>(PLAIN_VIEWS);
const VIEWS = new Set<string>(["meetings", "notes", "settings", ...PLAIN_VIEWS]);

export function isPlainRoute(r: Route): r is { view: PlainView } {
  return PLAIN.has(r.view);
}

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, "").split("/").filter(Boolean).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  let [view, arg] = parts;
  // Links of earlier versions: #note/:id and #meeting/:id.
  if (view === "note" || view === "meeting") view += "s";
  if (!view || !VIEWS.has(view)) return { view: "meetings" };
  if (view === "settings") return arg ? { view, section: arg } : { view };
  if (PLAIN.has(view)) return { view: view as PlainView };
  return arg ? { view: view as "meetings" | "notes", id: arg } : { view: view as "meetings" | "notes" };
}

export function routeHref(route: Route): string {
  const arg = route.view === "settings" ? route.section : "id" in route ? route.id : undefined;
  return `#/${route.view}${arg ? `/${encodeURIComponent(arg)}` : ""}`;
}

export const route = signal<Route>(typeof location === "undefined" ? { view: "meetings" } : parseRoute(location.hash));

export function navigate(to: Route): void {
  const href = routeHref(to);
  if (location.hash !== href) location.hash = href;
  else route.value = to;
}

export function startRouter(): void {
  const sync = () => {
    route.value = parseRoute(location.hash);
  };
  window.addEventListener("hashchange", sync);
  sync();
}
