// The front end's own settings store (kept in the page's local storage).
const PREFIX = "quorlen.pref.";

export const PREFERENCE_DEFAULTS: Record<string, unknown> = {
  "audio.inputDevice": null,
  "audio.noiseReduction": true,
  "audio.sensitivity": 50,
  "advanced.vadThreshold": 30,
};

export function readPreference(key: string): unknown {
  try {
    const raw = localStorage.getItem(PREFIX + key);
    return raw === null ? undefined : JSON.parse(raw);
  } catch {
    return undefined;
  }
}

export function writePreference(key: string, value: unknown): void {
  localStorage.setItem(PREFIX + key, JSON.stringify(value));
}
