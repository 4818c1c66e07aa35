// The front end's own preferences. They are stored through the key/value settings commands, so
// that every window and a reinstall of the page see them, and mirrored in the page's local
// storage, so that code which reads them synchronously (the audio capture) has them at hand.
import { call } from "./ipc";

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

function mirror(key: string, value: unknown): void {
  try {
    localStorage.setItem(PREFIX + key, JSON.stringify(value));
  } catch {
    // the stored value stays the one that counts
  }
}

export async function writePreference(key: string, value: unknown): Promise<void> {
  await call("settings_set_value", { key, value });
  mirror(key, value);
}

// Reads the stored preferences into the mirror (once when the app opens).
export async function loadPreferences(keys: string[] = Object.keys(PREFERENCE_DEFAULTS)): Promise<void> {
  await Promise.all(keys.map(async (key) => {
    try {
      const value = await call("settings_get_value", { key });
      if (value !== null && value !== undefined) mirror(key, value);
    } catch {
      // a build without the key/value commands keeps the page's own copy
    }
  }));
}
