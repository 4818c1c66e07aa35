// The settings record, read once and changed one key at a time.
import { signal } from "@preact/signals";
import type { Settings } from "../api";
import { call } from "../ipc";
import type { LoadState } from "../components/Loadable";
import { applyTheme } from "../theme";

export const settings = signal<LoadState<Settings>>({ status: "loading" });

export async function loadSettings(): Promise<void> {
  if (settings.value.status !== "ready") settings.value = { status: "loading" };
  try {
    const s = await call("get_settings");
    settings.value = { status: "ready", value: s };
    applyTheme(s.theme);
  } catch (e) {
    settings.value = { status: "error", error: e };
  }
}

export async function saveSetting(key: string, value: unknown): Promise<void> {
  await call("update_settings", { settings: { [key]: value } });
  const current = settings.value.status === "ready" ? settings.value.value : {};
  settings.value = { status: "ready", value: { ...current, [key]: value } };
  if (key === "theme") applyTheme(value);
}

export function patchLocal(patch: Settings): void {
  const current = settings.value.status === "ready" ? settings.value.value : {};
  settings.value = { status: "ready", value: { ...current, ...patch } };
}

// Field checks, each giving the message shown under the field or null when the value is good.
export function checkPort(text: string): string | null {
  const t = text.trim();
  if (!t) return "Enter a port number between 1 and 65535.";
  if (!/^\d+$/.test(t)) return "A port is a whole number between 1 and 65535.";
  const n = Number(t);
  if (n < 1 || n > 65535) return "A port is a whole number between 1 and 65535.";
  return null;
}

export function checkVaultFolder(text: string): string | null {
  const t = text.trim();
  if (t.startsWith("/") || t.startsWith("\\")) return "Give a folder inside the vault, without a leading slash.";
  if (t.split(/[\\/]/).some((part) => part === "..")) return "The folder must stay inside the vault (no “..”).";
  return null;
}

export function checkRequired(label: string) {
  return (text: string): string | null => (text.trim() ? null : `Enter the ${label.toLowerCase()}.`);
}

// A failed save as a sentence for the user: the record decoder's own wording is not shown.
export function saveFailureText(label: string, error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  const decoder = /invalid (type|value|length)|expected|missing field|unknown field|invalid args/i.test(text);
  if (!text || decoder) return `${label} was not saved: the value is not one this setting takes.`;
  return `${label} was not saved: ${text}`;
}
