// The calendar connection as the views see it: each provider's connection, the upcoming
// events, and the reminder frequency the back end is told about.
import { signal } from "@preact/signals";
import type { CalendarConnection, CalendarEvent, CalendarProvider } from "../api";
import type { LoadState } from "../components/Loadable";
import { call } from "../ipc";
import { loadPreferences, readPreference, writePreference } from "../preferences";

export const PROVIDERS: { id: CalendarProvider; label: string }[] = [
  { id: "google", label: "Google" },
  { id: "microsoft", label: "Microsoft" },
];

export const connections = signal<Partial<Record<CalendarProvider, CalendarConnection>>>({});
export const upcoming = signal<LoadState<CalendarEvent[]>>({ status: "loading" });

export function anyConnected(): boolean {
  return PROVIDERS.some((p) => connections.value[p.id]?.isConnected);
}

export async function loadConnections(): Promise<void> {
  const entries = await Promise.all(PROVIDERS.map(async (p) => [p.id, await call("calendar_get_connection_status", { provider: p.id })] as const));
  connections.value = Object.fromEntries(entries);
}

export async function loadEvents(): Promise<void> {
  if (upcoming.value.status !== "ready") upcoming.value = { status: "loading" };
  try {
    upcoming.value = { status: "ready", value: await call("calendar_get_events") };
  } catch (error) {
    upcoming.value = { status: "error", error };
  }
}

// Waits for the browser sign-in (up to five minutes), then shows the new connection's events.
export async function connectCalendar(provider: CalendarProvider): Promise<string> {
  const email = await call("calendar_connect", { provider });
  await loadConnections();
  await loadEvents();
  return email;
}

export async function disconnectCalendar(provider: CalendarProvider): Promise<void> {
  await call("calendar_disconnect", { provider });
  await loadConnections();
  await loadEvents();
}

export const FREQUENCY_KEY = "calendar.syncFrequencyMinutes";
export const LOOK_AHEAD_KEY = "calendar.lookAheadDays";
export const SYNC_FREQUENCIES = [5, 15, 60];
export const DEFAULT_FREQUENCY = 15;

export function storedFrequency(): number {
  const v = readPreference(FREQUENCY_KEY);
  return typeof v === "number" && SYNC_FREQUENCIES.includes(v) ? v : DEFAULT_FREQUENCY;
}

// Sent once when the page loads, so the reminder thread follows the stored choice.
export async function sendStoredFrequency(): Promise<void> {
  await loadPreferences([FREQUENCY_KEY]).catch(() => undefined);
  await call("set_calendar_sync_frequency", { minutes: storedFrequency() });
}

export async function setSyncFrequency(minutes: number): Promise<void> {
  await writePreference(FREQUENCY_KEY, minutes);
  await call("set_calendar_sync_frequency", { minutes });
}

// A whole number of days from 0 to 3650; null when the text is one.
export function checkLookAhead(text: string): string | null {
  const t = text.trim();
  if (!/^\d+$/.test(t) || Number(t) > 3650) return "Enter a whole number of days from 0 to 3650.";
  return null;
}

// Only web addresses become links: an event's text comes from outside.
export function safeLink(url: string): string | null {
  try {
    const u = new URL(url);
    return u.protocol === "https:" || u.protocol === "http:" ? u.href : null;
  } catch {
    return null;
  }
}
