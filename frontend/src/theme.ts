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
