// The integrations catalogue: one card per integration with its rating, an enable switch (or a
// request to be told when a coming one arrives), its configuration, its links and, for the task
// board, the removal of its data.
import { useEffect, useState } from "preact/hooks";
import type { InstalledIntegration, IntegrationManifest } from "../api";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { EmptyState } from "../components/EmptyState";
import { Loadable, type LoadState } from "../components/Loadable";
import { showError, showToast } from "../components/Toasts";
import { call } from "../ipc";
import { routeHref } from "../router";

interface Catalogue {
  entries: IntegrationManifest[];
  installed: Map<string, InstalledIntegration>;
  requested: Set<string>;
}

type Filter = "all" | "enabled" | "coming-soon";

const COMING = "coming-soon";
// Integrations whose data the back end knows how to remove.
const REMOVABLE = new Set(["task-board"]);

// Where each built-in integration is used. Every integration that is not "coming soon" is part of
// the program and works whether or not its switch is on: the switch only records the user's pick
// (it is what the "Enabled" filter shows).
const PLACES: Record<string, { label: string; href: string }> = {
  "task-board": { label: "Open Tasks", href: routeHref({ view: "tasks" }) },
  "device-sync": { label: "Settings → Devices", href: routeHref({ view: "settings", section: "devices" }) },
  "calendar-sync": { label: "Settings → Calendar", href: routeHref({ view: "settings", section: "calendar" }) },
  "vault-export": { label: "Settings → Obsidian", href: routeHref({ view: "settings", section: "obsidian" }) },
};
const SECTION_OF: Record<string, string> = { sync: "devices", calendar: "calendar", "task-board": "tasks" };

export function placeOf(e: IntegrationManifest): { label: string; href: string } | null {
  if (PLACES[e.id]) return PLACES[e.id];
  const section = e.surfaces?.settingsSection;
  if (!section) return null;
  const id = SECTION_OF[section.sectionId] ?? section.sectionId;
  return id === "tasks" ? PLACES["task-board"] : { label: `Settings → ${section.label}`, href: routeHref({ view: "settings", section: id }) };
}

function stars(average: number | null): string {
  const a = Math.max(0, Math.min(5, Math.round(average ?? 0)));
  return "★".repeat(a) + "☆".repeat(5 - a);
}

type ConfigValue = string | number | boolean | null;
type ConfigState =
  | { kind: "loading" }
  | { kind: "fields"; values: Record<string, ConfigValue> }
  | { kind: "json"; text: string };

// A stored configuration as fields when it is a flat set of plain values (what a user can set in
// a form), else as its JSON text for the rare nested one.
export function configFields(stored: string | null): ConfigState {
  if (stored === null || !stored.trim()) return { kind: "fields", values: {} };
  try {
    const v = JSON.parse(stored) as unknown;
    if (v && typeof v === "object" && !Array.isArray(v) && Object.values(v).every((x) => x === null || ["string", "number", "boolean"].includes(typeof x)))
      return { kind: "fields", values: v as Record<string, ConfigValue> };
  } catch {
    // shown as it stands
  }
  return { kind: "json", text: stored };
}

// "syncIntervalMinutes" / "sync_interval" → "Sync interval minutes".
function fieldLabel(key: string): string {
  const words = key.replace(/([a-z0-9])([A-Z])/g, "$1 $2").replace(/[_-]+/g, " ").trim().toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

function ConfigPanel({ entry, onClose }: { entry: IntegrationManifest | null; onClose: () => void }) {
  const [config, setConfig] = useState<ConfigState>({ kind: "loading" });
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    setError(null);
    setConfig({ kind: "loading" });
    if (!entry) return;
    call("integration_get_config", { id: entry.id })
      .then((c) => setConfig(configFields(c)))
      .catch((err) => { setError("The configuration could not be read."); showError("Could not read the configuration", err); });
  }, [entry?.id]);
  const save = async (e: Event) => {
    e.preventDefault();
    if (!entry || config.kind === "loading") return;
    let json: string;
    if (config.kind === "fields") {
      json = JSON.stringify(config.values);
    } else {
      try {
        JSON.parse(config.text);
      } catch {
        setError("The configuration must be JSON, for example {}.");
        return;
      }
      json = config.text;
    }
    setSaving(true);
    try {
      await call("integration_set_config", { id: entry.id, json });
      showToast(`Saved the configuration of ${entry.name}.`);
      onClose();
    } catch (err) {
      showError("Could not save the configuration", err);
    } finally {
      setSaving(false);
    }
  };
  const set = (key: string, value: ConfigValue) => config.kind === "fields" && setConfig({ kind: "fields", values: { ...config.values, [key]: value } });
  const place = entry ? placeOf(entry) : null;
  const nothing = config.kind === "fields" && Object.keys(config.values).length === 0;
  return (
    <Dialog title={entry ? `Configure ${entry.name}` : "Configure"} open={entry !== null} onClose={onClose} testId="integration-config">
      {nothing ? (
        <div data-testid="integration-config-empty">
          <p>{entry?.name} has nothing to set here.{place ? <> Its settings are in <a href={place.href} onClick={onClose}>{place.label}</a>.</> : null}</p>
          <div class="dialog-actions"><Button onClick={onClose}>Close</Button></div>
        </div>
      ) : (
        <form onSubmit={(e) => void save(e)}>
          {config.kind === "loading" && !error ? <p class="status">Reading the configuration…</p> : null}
          {config.kind === "fields" ? Object.entries(config.values).map(([key, value]) => (
            <label key={key} class={typeof value === "boolean" ? "field inline" : "field"} data-testid="integration-config-field">
              {fieldLabel(key)}
              {typeof value === "boolean"
                ? <input type="checkbox" checked={value} onChange={(ev) => set(key, (ev.target as HTMLInputElement).checked)} />
                : typeof value === "number"
                  ? <input type="number" value={String(value)} onInput={(ev) => {
                    const n = Number((ev.target as HTMLInputElement).value);
                    if (Number.isFinite(n)) set(key, n);
                  }} />
                  : <input type="text" value={value ?? ""} onInput={(ev) => set(key, (ev.target as HTMLInputElement).value)} />}
            </label>
          )) : null}
          {config.kind === "json" ? (
            <textarea class="config-text" aria-label="Configuration (JSON)" data-testid="integration-config-text" rows={8}
              value={config.text} onInput={(e) => { setConfig({ kind: "json", text: (e.target as HTMLTextAreaElement).value }); setError(null); }} />
          ) : null}
          {error ? <p class="field-error" role="alert">{error}</p> : null}
          <div class="dialog-actions">
            <Button onClick={onClose}>Cancel</Button>
            <Button type="submit" variant="primary" busy={saving} disabled={config.kind === "loading"} data-testid="integration-config-save">Save</Button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

export function IntegrationsView() {
  const [state, setState] = useState<LoadState<Catalogue>>({ status: "loading" });
  const [filter, setFilter] = useState<Filter>("all");
  const [configuring, setConfiguring] = useState<IntegrationManifest | null>(null);
  const [removing, setRemoving] = useState<IntegrationManifest | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const load = async () => {
    try {
      const [entries, installed, requested] = await Promise.all([
        call("integration_list_catalog"),
        call("integration_list_installed"),
        call("integration_notify_list"),
      ]);
      setState({ status: "ready", value: { entries, installed: new Map(installed.map((r) => [r.id, r])), requested: new Set(requested) } });
    } catch (error) {
      setState({ status: "error", error });
    }
  };
  useEffect(() => void load(), []);

  const update = (f: (c: Catalogue) => Catalogue) =>
    setState((s) => (s.status === "ready" ? { status: "ready", value: f(s.value) } : s));

  const toggle = async (entry: IntegrationManifest, on: boolean) => {
    setBusy(entry.id);
    try {
      const row = await call("integration_set_enabled", { id: entry.id, on });
      update((c) => ({ ...c, installed: new Map(c.installed).set(row.id, row) }));
    } catch (err) {
      showError(`Could not ${on ? "enable" : "disable"} ${entry.name}`, err);
    } finally {
      setBusy(null);
    }
  };
  const notify = async (entry: IntegrationManifest) => {
    try {
      await call("integration_notify_me", { integrationId: entry.id });
      update((c) => ({ ...c, requested: new Set(c.requested).add(entry.id) }));
      showToast(`We will tell you when ${entry.name} arrives.`);
    } catch (err) {
      showError("Could not save the request", err);
    }
  };
  const open = (url: string) => call("integration_open_external_url", { url }).catch((err) => showError("Could not open the link", err));
  const removeData = async () => {
    const entry = removing;
    setRemoving(null);
    if (!entry) return;
    try {
      await call("integration_remove_data", { id: entry.id });
      const row = await call("integration_get_status", { id: entry.id });
      if (row) update((c) => ({ ...c, installed: new Map(c.installed).set(row.id, row) }));
      showToast(`Removed the data of ${entry.name}.`);
    } catch (err) {
      showError(`Could not remove the data of ${entry.name}`, err);
    }
  };

  return (
    <div class="view" data-testid="integrations-view">
      <div class="view-header">
        <h1>Integrations</h1>
        <div class="segmented" role="group" aria-label="Show">
          {(["all", "enabled", "coming-soon"] as Filter[]).map((f) => (
            <Button key={f} small variant={filter === f ? "primary" : "default"} aria-pressed={filter === f}
              data-testid={`integrations-filter-${f}`} onClick={() => setFilter(f)}>
              {f === "all" ? "All" : f === "enabled" ? "Enabled" : "Coming soon"}
            </Button>
          ))}
        </div>
      </div>
      <Loadable state={state} label="the integrations" isEmpty={(c) => c.entries.length === 0}
        empty={<EmptyState title="No integrations" testId="integrations-empty">The catalogue that ships with the program is empty.</EmptyState>}>
        {(c) => {
          const shown = c.entries.filter((e) =>
            filter === "all" ? true : filter === "enabled" ? c.installed.get(e.id)?.enabled === true : e.status === COMING);
          if (shown.length === 0)
            return <EmptyState title={filter === "enabled" ? "No integration is enabled" : "Nothing is coming soon"} testId="integrations-none" />;
          return (
            <div class="integration-grid" data-testid="integration-list">
              {shown.map((e) => {
                const row = c.installed.get(e.id);
                const enabled = row?.enabled === true;
                const coming = e.status === COMING;
                return (
                  <article key={e.id} class="integration-card" data-testid="integration-card" data-id={e.id} data-enabled={String(enabled)}>
                    <header>
                      <span class="integration-icon" aria-hidden="true">{(e.name[0] ?? "?").toUpperCase()}</span>
                      <div>
                        <h2>{e.name}</h2>
                        <small>{e.publisher} · {e.version}{e.status === "beta" ? <span class="badge">Beta</span> : null}{coming ? <span class="badge">Coming soon</span> : null}</small>
                      </div>
                    </header>
                    <p>{e.tagline}</p>
                    {!coming ? (
                      <p class="status" data-testid="integration-built-in">
                        Built into Quorlen: it works whether or not it is switched on; the switch only lists it under “Enabled”.
                        {placeOf(e) ? <> <a href={placeOf(e)!.href} data-testid="integration-place">{placeOf(e)!.label}</a></> : null}
                      </p>
                    ) : null}
                    <p class="rating" aria-label={`Rated ${(e.rating.average ?? 0).toFixed(1)} out of 5 by ${e.rating.count}`}>
                      <span aria-hidden="true">{stars(e.rating.average)}</span> {(e.rating.average ?? 0).toFixed(1)} ({e.rating.count})
                    </p>
                    <footer class="integration-actions">
                      {coming ? (
                        c.requested.has(e.id)
                          ? <span class="status" data-testid="integration-requested">We will tell you</span>
                          : <Button small onClick={() => void notify(e)} data-testid="integration-notify">Notify me</Button>
                      ) : (
                        <label class="switch">
                          <input type="checkbox" role="switch" checked={enabled} disabled={busy === e.id} data-testid="integration-toggle"
                            aria-label={`Enable ${e.name}`} onChange={(ev) => void toggle(e, (ev.target as HTMLInputElement).checked)} />
                          {enabled ? "Listed as enabled" : "Not listed as enabled"}
                        </label>
                      )}
                      {!coming ? <Button small onClick={() => setConfiguring(e)} data-testid="integration-configure">Configure</Button> : null}
                      {REMOVABLE.has(e.id) ? <Button small variant="danger" onClick={() => setRemoving(e)} data-testid="integration-remove-data">Remove data</Button> : null}
                      {e.websiteUrl ? <Button small onClick={() => void open(e.websiteUrl!)}>Website</Button> : null}
                      {e.supportUrl ? <Button small onClick={() => void open(e.supportUrl!)}>Support</Button> : null}
                    </footer>
                  </article>
                );
              })}
            </div>
          );
        }}
      </Loadable>
      <ConfigPanel entry={configuring} onClose={() => setConfiguring(null)} />
      <Dialog title="Remove data?" open={removing !== null} onClose={() => setRemoving(null)} testId="integration-remove-dialog">
        <p>Every board, reaction and activity entry you made in {removing?.name} is removed, your own tasks are deleted and the integration is switched off. Tasks taken from meetings stay.</p>
        <div class="dialog-actions">
          <Button onClick={() => setRemoving(null)}>Cancel</Button>
          <Button variant="danger primary" data-testid="integration-remove-confirm" onClick={() => void removeData()}>Remove data</Button>
        </div>
      </Dialog>
    </div>
  );
}
