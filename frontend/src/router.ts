// Hash routes, so that a reload or a second window opens the same place:
//   #/meetings, #/meetings/:id, #/notes, #/notes/:id, #/settings, #/settings/:section
import { signal } from "@preact/signals";

export type Route =
  | { view: "meetings"; id?: string }
  | { view: "notes"; id?: string }
  | { view: "settings"; section?: string }
  | { view: "integrations" };

const VIEWS = new Set(["meetings", "notes", "settings", "integrations"]);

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
  if (view === "integrations") return { view };
  return arg ? { view: view as "meetings" | "notes", id: arg } : { view: view as "meetings" | "notes" };
}

export function routeHref(route: Route): string {
  const arg = route.view === "settings" ? route.section : route.view === "integrations" ? undefined : route.id;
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
