// The colour theme: "light", "dark", or "system" (the system's preference). The last theme
// shown is remembered in the page so that the access-token prompt and the app open in the
// same theme before the settings are read.
const KEY = "quorlen.theme";

export function resolveTheme(theme: unknown, prefersLight: boolean): "light" | "dark" | null {
  if (theme === "system") return prefersLight ? "light" : "dark";
  if (theme === "light" || theme === "dark") return theme;
  return null;
}

function prefersLight(): boolean {
  return window.matchMedia?.("(prefers-color-scheme: light)").matches ?? false;
}

// Any other name keeps the current theme.
export function applyTheme(theme: unknown): void {
  const resolved = resolveTheme(theme, prefersLight());
  if (!resolved) return;
  document.documentElement.dataset.theme = resolved;
  try {
    localStorage.setItem(KEY, String(theme));
  } catch {
    // storage can be refused; the theme still shows
  }
}

export function applyRememberedTheme(): void {
  let remembered: string | null = null;
  try {
    remembered = localStorage.getItem(KEY);
  } catch {
    // ignore
  }
  applyTheme(remembered ?? "system");
}

// A custom theme's colours lie over the light or dark tokens: each key names a colour token
// without its "--color-" prefix ("accent" sets --color-accent). Only #rgb/#rrggbb(aa) values
// are taken, so a theme file cannot inject anything else into the page's style.
export const THEME_COLOUR_KEYS = ["bg", "surface", "surface-2", "border", "text", "muted", "accent", "accent-text", "danger", "success"] as const;
const COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

export function themeColours(colorsJson: string): Record<string, string> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(colorsJson);
  } catch {
    return {};
  }
  const out: Record<string, string> = {};
  if (parsed && typeof parsed === "object" && !Array.isArray(parsed))
    for (const key of THEME_COLOUR_KEYS) {
      const v = (parsed as Record<string, unknown>)[key];
      if (typeof v === "string" && COLOUR.test(v)) out[key] = v;
    }
  return out;
}

export function applyCustomTheme(theme: { mode: "dark" | "light"; colorsJson: string } | null): void {
  const style = document.documentElement.style;
  for (const key of THEME_COLOUR_KEYS) style.removeProperty(`--color-${key}`);
  if (!theme) return;
  document.documentElement.dataset.theme = theme.mode;
  for (const [key, value] of Object.entries(themeColours(theme.colorsJson))) style.setProperty(`--color-${key}`, value);
}
