// Settings → AI: the providers (keys, addresses, a model for every task), which model answers
// each task (the recommendation, or a pinned provider and model), the monthly cloud budget with
// this month's spend and the last 30 days of calls, and the cloud calls waiting for a retry.
import { useEffect, useState } from "preact/hooks";
import type { BudgetSettings, CloudProviderListing, PendingCloudCall, RouteRecommendation, RouterTaskId, Settings, TaskRoute, UsageLedgerEntry } from "../../api";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { Progress } from "../../components/Progress";
import { errorText, plainError, plainProvider } from "../../errors";
import { DEFAULT_OLLAMA_URL, TASKS, taskLabel, usd } from "../../routing";
import { AiProviders } from "./AiProviders";

const RECOMMENDED = "";
// Every cloud call is listed, also one that got no answer: the row says how it ended.
const CALL_OUTCOMES: Record<string, string> = { success: "Answered", error: "Failed", timeout: "Timed out", cancelled: "Stopped" };

function optionKey(providerId: string, modelId: string): string {
  return JSON.stringify([providerId, modelId]);
}

// The models of the Ollama server at the address the user set, as route choices; none when it
// does not answer.
async function ollamaChoices(): Promise<[string, string][]> {
  try {
    const stored = await call("llm_get_provider_base_url", { providerId: "ollama" });
    const names = await call("llm_list_ollama_models", { baseUrl: stored && stored.trim() ? stored.trim() : DEFAULT_OLLAMA_URL });
    return names.map((n): [string, string] => [optionKey("ollama", n), `${n} via Ollama`]);
  } catch {
    return [];
  }
}

function TaskRoutes({ refresh }: { refresh: number }) {
  const [routes, setRoutes] = useState<TaskRoute[] | null>(null);
  const [recs, setRecs] = useState<Partial<Record<RouterTaskId, RouteRecommendation | string>>>({});
  const [choices, setChoices] = useState<[string, string][]>([]);
  const [error, setError] = useState<string | null>(null);
  const reload = async () => {
    try {
      setRoutes(await call("llm_router_get_routing"));
      setError(null);
    } catch (e) { setError(`Could not read the task routes: ${plainError(e).text}`); }
    // The five recommendations are asked for at once.
    await Promise.all(TASKS.map(async (t) => {
      const rec = await call("llm_router_recommend_for_task", { taskId: t.id }).catch((e: unknown) => errorText(e));
      setRecs((r) => ({ ...r, [t.id]: rec }));
    }));
  };
  useEffect(() => {
    void reload();
    void Promise.all([call("llm_list_cloud_providers").catch((): CloudProviderListing[] => []), ollamaChoices()]).then(([providers, local]) => {
      const list: [string, string][] = [];
      for (const p of providers) for (const m of p.models) list.push([optionKey(p.id, m.id), `${m.displayName} via ${p.name}`]);
      setChoices([...list, ...local]);
    });
  }, [refresh]);
  const choose = async (taskId: RouterTaskId, value: string) => {
    try {
      if (value === RECOMMENDED) {
        const route = routes?.find((r) => r.taskId === taskId);
        await call("llm_router_set_routing", { taskId, providerId: route?.providerId ?? "", modelId: route?.modelId ?? "", useRecommendation: true });
      } else {
        const [providerId, modelId] = JSON.parse(value) as [string, string];
        await call("llm_router_set_routing", { taskId, providerId, modelId, useRecommendation: false });
      }
      await reload();
    } catch (e) { setError(`Could not change the route: ${plainError(e).text}`); }
  };
  if (!routes && !error) return <Progress label="Loading the task routes" />;
  return (
    <div data-testid="task-routes">
      <h3>Tasks</h3>
      {error ? <p class="error-box" role="alert">{error}</p> : null}
      {TASKS.map((t) => {
        const route = routes?.find((r) => r.taskId === t.id);
        const pinned = route && !route.useRecommendation && route.providerId && route.modelId ? optionKey(route.providerId, route.modelId) : RECOMMENDED;
        const rec = recs[t.id];
        const known = pinned === RECOMMENDED || choices.some(([k]) => k === pinned);
        return (
          <div key={t.id} class="task-route" data-testid={`route-${t.id}`}>
            <label class="field inline">{t.label}
              <select value={pinned} onChange={(e) => void choose(t.id, (e.target as HTMLSelectElement).value)}>
                <option value={RECOMMENDED}>Recommended</option>
                {!known && route ? <option value={pinned}>{`${route.modelId} via ${plainProvider(route.providerId)}`}</option> : null}
                {choices.map(([k, label]) => <option key={k} value={k}>{label}</option>)}
              </select>
            </label>
            <p class="hint">{rec === undefined ? "Working out the recommendation…" : typeof rec === "string" ? `No recommendation: ${plainError(rec).text}` : rec.reason}</p>
          </div>
        );
      })}
      <Button onClick={async () => {
        try { await call("llm_router_reset_routing"); await reload(); } catch (e) { setError(`Could not reset the routes: ${plainError(e).text}`); }
      }} data-testid="reset-routes">Use the recommendation for every task</Button>
    </div>
  );
}

function Budget() {
  const [settings, setSettings] = useState<BudgetSettings | null>(null);
  const [cap, setCap] = useState("");
  const [warn, setWarn] = useState("");
  const [enforced, setEnforced] = useState(true);
  const [spend, setSpend] = useState<number | null>(null);
  const [usage, setUsage] = useState<UsageLedgerEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const reload = async () => {
    try {
      const s = await call("budget_get_settings");
      setSettings(s);
      setCap(String(s.monthlyCapUsd));
      setWarn(String(s.warnThresholdPercent));
      setEnforced(s.enforced);
      setSpend(await call("budget_get_current_month_spend"));
      setUsage(await call("budget_get_usage_history", { limit: 50, daysBack: 30 }));
    } catch (e) { setError(`Could not read the budget: ${plainError(e).text}`); }
  };
  useEffect(() => { void reload(); }, []);
  const save = async (e: Event) => {
    e.preventDefault();
    setSaved(false);
    const c = Number(cap), w = Number(warn);
    if (cap.trim() === "" || !Number.isFinite(c)) { setError("The monthly cap must be a number (0 means no cap)."); return; }
    if (warn.trim() === "" || !Number.isFinite(w)) { setError("The warning level must be a number from 0 to 100."); return; }
    try {
      await call("budget_set_settings", { monthlyCapUsd: c, warnThresholdPercent: w, enforced });
      setError(null);
      setSaved(true);
      await reload();
    } catch (err) { setError(plainError(err).text); }
  };
  if (!settings && !error) return <Progress label="Loading the budget" />;
  return (
    <div data-testid="budget">
      <h3>Budget</h3>
      <form onSubmit={save}>
        <Field label="Monthly cap (US dollars, 0 = no cap)" error={error} hint={saved ? "Saved." : undefined} testId="budget-cap">
          {(id, describedBy) => <input id={id} type="text" inputMode="decimal" value={cap} aria-describedby={describedBy}
            onInput={(e) => { setCap((e.target as HTMLInputElement).value); setSaved(false); }} />}
        </Field>
        <Field label="Warn at (% of the cap)" testId="budget-warn">
          {(id) => <input id={id} type="text" inputMode="decimal" value={warn} onInput={(e) => { setWarn((e.target as HTMLInputElement).value); setSaved(false); }} />}
        </Field>
        <Field label="Stop cloud calls at the cap" inline testId="budget-enforced">
          {(id) => <input id={id} type="checkbox" checked={enforced} onChange={(e) => setEnforced((e.target as HTMLInputElement).checked)} />}
        </Field>
        <Button type="submit" data-testid="budget-save">Save budget</Button>
      </form>
      <p data-testid="month-spend">This month: {spend === null ? "…" : usd(spend)}{settings && settings.monthlyCapUsd > 0 ? ` of ${usd(settings.monthlyCapUsd)}` : ""}</p>
      <h4>Cloud calls, last 30 days</h4>
      {usage === null ? null : !usage.length ? <p class="status">No cloud calls.</p> : (
        <table class="usage" data-testid="usage-table">
          <thead><tr><th>When</th><th>Model</th><th>Task</th><th>Result</th><th>Tokens in / out</th><th>Cost</th></tr></thead>
          <tbody>
            {usage.map((u) => (
              <tr key={u.id}>
                <td>{new Date(u.occurredAt).toLocaleString()}</td>
                <td>{u.modelId} via {plainProvider(u.providerId)}</td>
                <td>{u.taskId ? taskLabel(u.taskId) : ""}</td>
                <td>{CALL_OUTCOMES[u.outcome] ?? u.outcome}</td>
                <td>{u.inputTokens} / {u.outputTokens}</td>
                <td>{usd(u.estimatedCostUsd)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function QueuedCalls() {
  const [calls, setCalls] = useState<PendingCloudCall[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const reload = () => call("pending_cloud_calls_list").then((l) => { setCalls(l); setError(null); }, (e) => setError(plainError(e).text));
  useEffect(() => { void reload(); }, []);
  return (
    <div data-testid="queued-calls">
      <h3>Waiting for a retry</h3>
      {error ? <p class="error-box" role="alert">Could not read the queue: {error}</p> : null}
      {calls === null ? null : !calls.length ? <p class="status">No cloud calls are waiting.</p> : (
        <ul>
          {calls.map((c) => (
            <li key={c.id}>
              {c.modelId} via {plainProvider(c.providerId)}{c.taskId ? ` (${taskLabel(c.taskId)})` : ""} · queued {c.queuedAt} · {c.retryCount} retries
              {c.lastError ? <small class="status"> — {plainError(c.lastError).text}</small> : null}
              <Button small onClick={() => call("pending_cloud_calls_cancel", { id: c.id }).then(reload, (e) => setError(plainError(e).text))}>Cancel</Button>
            </li>
          ))}
        </ul>
      )}
      <Button busy={busy} onClick={async () => {
        setBusy(true);
        try { await call("pending_cloud_calls_retry_now"); } catch (e) { setError(plainError(e).text); } finally { setBusy(false); void reload(); }
      }} data-testid="retry-now">Retry now</Button>
    </div>
  );
}

export function AiRoutingSection(_: { s: Settings }) {
  const [refresh, setRefresh] = useState(0);
  return (
    <div class="ai-routing" data-testid="ai-routing">
      <AiProviders onRoutesChanged={() => setRefresh((n) => n + 1)} />
      <TaskRoutes refresh={refresh} />
      <Budget />
      <QueuedCalls />
    </div>
  );
}
