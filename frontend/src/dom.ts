// A small helper for building the interface without a framework.
type Child = Node | string | null | undefined | false;
type Attrs = Record<string, string | number | boolean | ((e: Event) => void) | undefined | null>;

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Attrs = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2).toLowerCase(), v);
    else if (k === "value" && "value" in el) (el as HTMLInputElement).value = String(v);
    else if (k === "checked" && "checked" in el) (el as HTMLInputElement).checked = Boolean(v);
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) el.append(c);
  return el;
}

export function clear(el: Element): void {
  while (el.firstChild) el.removeChild(el.firstChild);
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

// Shows an error line inside `where` (replacing an earlier one).
export function showError(where: Element, e: unknown): void {
  where.querySelector(":scope > .error")?.remove();
  where.prepend(h("div", { class: "error", role: "alert" }, errorText(e)));
}

// Shows the page in the settings' colour theme: "light", "dark", or "system" for the system's
// preference; any other name keeps the current one.
export function applyTheme(theme: unknown): void {
  if (theme === "system") theme = window.matchMedia?.("(prefers-color-scheme: light)").matches ? "light" : "dark";
  if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
}
