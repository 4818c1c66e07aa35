// The memory profile: who the user is, the interests and tags of the memory's vocabulary, the
// clusters that group tags across interests (with their weighted members and a merge), the
// proposals of the local model (a profile, clusters, a regrouping by similarity) shown as they
// stream and editable before they are accepted, the nineteen memory bounds, and export, import
// and clearing of the memory.
import { useEffect, useState } from "preact/hooks";
import type { ClusterProposal, InferenceProposal, MemBounds, MemCluster, MemInterest, MemProfile, MemTag } from "../api";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { EmptyState } from "../components/EmptyState";
import { Field } from "../components/Field";
import { Loadable, type LoadState } from "../components/Loadable";
import { showError, showToast } from "../components/Toasts";
import { plainError } from "../errors";
import { call, listen } from "../ipc";

interface Vocabulary {
  profile: MemProfile | null;
  interests: MemInterest[];
  tags: MemTag[];
  clusters: MemCluster[];
}

// The slug a display name suggests, as the back end's own names look.
export function slugOf(text: string): string {
  return text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, "_").replace(/^_+|_+$/g, "");
}

// A JSON array text of the comma-separated domains ("Finance, Tech" -> ["Finance","Tech"]).
export function domainsText(list: string): string {
  return JSON.stringify(list.split(",").map((d) => d.trim()).filter(Boolean));
}

export function domainsList(text: string): string {
  try {
    const parsed: unknown = JSON.parse(text);
    if (Array.isArray(parsed)) return parsed.map(String).join(", ");
  } catch {
    // Not an array: shown as stored.
  }
  return text;
}

const value = (e: Event) => (e.target as HTMLInputElement).value;

function ProfileCard({ profile, onSaved }: { profile: MemProfile | null; onSaved: () => void }) {
  const [identity, setIdentity] = useState(profile?.identityDescriptor ?? "");
  const [domains, setDomains] = useState(profile ? domainsList(profile.primaryDomains) : "");
  const [hints, setHints] = useState(profile?.workingStyleHints ?? "");
  const [saving, setSaving] = useState(false);
  const save = async (e: Event) => {
    e.preventDefault();
    setSaving(true);
    try {
      await call("mem_profile_upsert", { input: {
        identityDescriptor: identity, primaryDomains: domainsText(domains), workingStyleHints: hints.trim() ? hints : null,
        stability: profile?.stability ?? 0.5, setupMode: profile && profile.setupMode !== "pending" ? profile.setupMode : "manual",
      } });
      showToast("Saved the profile.");
      onSaved();
    } catch (err) {
      showError("Could not save the profile", err);
    } finally {
      setSaving(false);
    }
  };
  return (
    <form class="panel profile-card" onSubmit={save} data-testid="profile-card">
      <h2>Profile</h2>
      {profile ? <p class="meta">Set up: {profile.setupMode}</p> : <p class="meta">No profile yet: describe yourself, or let the local model suggest one.</p>}
      <Field label="Who you are">{(id) => <input id={id} name="identity" value={identity} onInput={(e) => setIdentity(value(e))} data-testid="profile-identity" />}</Field>
      <Field label="Main domains" hint="Separated by commas">{(id, d) => <input id={id} name="domains" value={domains} aria-describedby={d} onInput={(e) => setDomains(value(e))} />}</Field>
      <Field label="Working style">{(id) => <input id={id} name="hints" value={hints} onInput={(e) => setHints(value(e))} />}</Field>
      <Button type="submit" variant="primary" busy={saving} data-testid="profile-save">Save profile</Button>
    </form>
  );
}

// One vocabulary row (interest, tag or cluster) with its edit form and its retire button.
function VocabularyRow({ row, testId, detail, onEdit, onRetire, children }: {
  row: { id: string; displayName: string; name: string; description: string | null; weight: number | null };
  testId: string;
  detail?: string;
  onEdit: (edit: { displayName: string; description: string; weight: number }) => Promise<void>;
  onRetire: () => Promise<void>;
  children?: preact.ComponentChildren;
}) {
  const [editing, setEditing] = useState(false);
  const [display, setDisplay] = useState(row.displayName);
  const [description, setDescription] = useState(row.description ?? "");
  const [weight, setWeight] = useState(String(row.weight ?? 1));
  const save = async (e: Event) => {
    e.preventDefault();
    await onEdit({ displayName: display, description, weight: Number(weight) });
    setEditing(false);
  };
  return (
    <li class="list-item vocab-row" data-testid={testId} data-name={row.name}>
      {editing ? (
        <form class="grow vocab-edit" onSubmit={save}>
          <input aria-label="Display name" value={display} onInput={(e) => setDisplay(value(e))} />
          <input aria-label="Description" value={description} onInput={(e) => setDescription(value(e))} />
          <input aria-label="Weight" type="number" step="0.05" value={weight} onInput={(e) => setWeight(value(e))} />
          <Button small type="submit" variant="primary">Save</Button>
          <Button small variant="ghost" onClick={() => setEditing(false)}>Cancel</Button>
        </form>
      ) : (
        <div class="grow">
          <strong>{row.displayName}</strong> <span class="meta">{row.name} · weight {row.weight ?? "—"}{detail ? ` · ${detail}` : ""}</span>
          {row.description ? <div class="meta">{row.description}</div> : null}
          {children}
        </div>
      )}
      {!editing ? (
        <span class="item-actions">
          <Button small variant="ghost" onClick={() => setEditing(true)}>Edit</Button>
          <Button small variant="ghost danger" onClick={() => void onRetire()}>Retire</Button>
        </span>
      ) : null}
    </li>
  );
}

// The add form shared by interests and clusters (and tags, with their home interest).
function AddForm({ label, testId, children, onAdd }: {
  label: string;
  testId: string;
  children?: preact.ComponentChildren;
  onAdd: (input: { name: string; displayName: string; description: string; weight: number }) => Promise<boolean>;
}) {
  const [display, setDisplay] = useState("");
  const [description, setDescription] = useState("");
  const [weight, setWeight] = useState("1");
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!display.trim()) return;
    setBusy(true);
    try {
      if (await onAdd({ name: slugOf(display), displayName: display.trim(), description, weight: Number(weight) })) {
        setDisplay("");
        setDescription("");
      }
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="toolbar vocab-add" onSubmit={submit} data-testid={testId}>
      {children}
      <input aria-label={`${label} name`} placeholder={`New ${label.toLowerCase()}`} value={display} onInput={(e) => setDisplay(value(e))} />
      <input aria-label={`${label} description`} placeholder="Description" value={description} onInput={(e) => setDescription(value(e))} />
      <input aria-label={`${label} weight`} type="number" step="0.05" min="0" value={weight} onInput={(e) => setWeight(value(e))} />
      <Button type="submit" busy={busy}>Add {label.toLowerCase()}</Button>
    </form>
  );
}

async function attempt(what: string, run: () => Promise<unknown>, reload: () => void): Promise<boolean> {
  try {
    await run();
    reload();
    return true;
  } catch (err) {
    showError(what, err);
    return false;
  }
}

function ClusterMembers({ cluster, tags, clusters, reload }: { cluster: MemCluster; tags: MemTag[]; clusters: MemCluster[]; reload: () => void }) {
  const [members, setMembers] = useState<{ tag: MemTag; weight: number | null }[]>([]);
  const [tagId, setTagId] = useState("");
  const [weight, setWeight] = useState("1");
  const [into, setInto] = useState("");
  const load = () => call("mem_cluster_tags_list", { clusterId: cluster.id }).then(setMembers, (err) => showError("Could not list the members", err));
  useEffect(() => { void load(); }, [cluster.id, cluster.updatedAt]);
  const assign = (e: Event) => {
    e.preventDefault();
    if (!tagId) return;
    void attempt("Could not assign the tag", () => call("mem_cluster_assign_tag", { tagId, clusterId: cluster.id, weight: Number(weight), source: "user_manual" }), () => void load());
  };
  return (
    <div class="cluster-members" data-testid="cluster-members">
      <ul class="list">
        {members.map((m) => (
          <li key={m.tag.id} class="list-item" data-testid="cluster-member" data-name={m.tag.name}>
            <span class="grow">{m.tag.displayName}</span><span class="meta">{m.weight ?? "—"}</span>
            <Button small variant="ghost" onClick={() => void attempt("Could not remove the tag", () => call("mem_cluster_remove_tag", { tagId: m.tag.id, clusterId: cluster.id }), () => void load())}>Remove</Button>
          </li>
        ))}
      </ul>
      <form class="toolbar" onSubmit={assign}>
        <select aria-label="Tag to assign" value={tagId} onChange={(e) => setTagId(value(e))} data-testid="assign-tag">
          <option value="">Add a tag…</option>
          {tags.map((t) => <option key={t.id} value={t.id}>{t.displayName}</option>)}
        </select>
        <input aria-label="Membership weight" type="number" step="0.05" min="0" max="1" value={weight} onInput={(e) => setWeight(value(e))} />
        <Button small type="submit" data-testid="assign-submit">Assign</Button>
        <select aria-label="Merge into" value={into} onChange={(e) => setInto(value(e))}>
          <option value="">Merge into…</option>
          {clusters.filter((c) => c.id !== cluster.id).map((c) => <option key={c.id} value={c.id}>{c.displayName}</option>)}
        </select>
        <Button small disabled={!into} onClick={() => void attempt("Could not merge the clusters", () => call("mem_cluster_merge", { fromClusterId: cluster.id, intoClusterId: into }), reload)}>Merge</Button>
      </form>
    </div>
  );
}

// A proposal of the local model: its streamed text while it runs, then the proposal as JSON the
// user may edit before accepting it.
function ProposalPanel<P>({ title, event, testId, start, accept, onAccepted }: {
  title: string;
  event: string;
  testId: string;
  start: { label: string; run: () => Promise<P> }[];
  accept: (proposal: P) => Promise<unknown>;
  onAccepted: () => void;
}) {
  const [streamed, setStreamed] = useState("");
  const [running, setRunning] = useState(false);
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    void listen(event, (payload) => {
      const p = payload as { token: string; done: boolean };
      if (!p.done) setStreamed((s) => s + p.token);
    }).then((u) => { if (gone) u(); else unlisten = u; });
    return () => { gone = true; unlisten?.(); };
  }, [event]);
  const run = async (go: () => Promise<P>) => {
    setRunning(true);
    setStreamed("");
    setError(null);
    setText(null);
    try {
      setText(JSON.stringify(await go(), null, 2));
    } catch (err) {
      setError(plainError(err).text);
    } finally {
      setRunning(false);
    }
  };
  const doAccept = async () => {
    if (text === null) return;
    let proposal: P;
    try {
      proposal = JSON.parse(text) as P;
    } catch {
      setError("The proposal is not valid JSON any more.");
      return;
    }
    try {
      await accept(proposal);
      setText(null);
      showToast("Accepted the proposal.");
      onAccepted();
    } catch (err) {
      setError(plainError(err).text);
    }
  };
  return (
    <section class="panel" data-testid={testId}>
      <h2>{title}</h2>
      <div class="toolbar">
        {start.map((s) => <Button key={s.label} busy={running} onClick={() => void run(s.run)}>{s.label}</Button>)}
      </div>
      {running ? <pre class="stream" aria-live="polite" data-testid="proposal-stream">{streamed || "Waiting for the local model…"}</pre> : null}
      {error ? <div class="field-error" role="alert">{error}</div> : null}
      {text !== null ? (
        <>
          <textarea aria-label={`${title}: proposal`} class="proposal-text" rows={12} value={text} onInput={(e) => setText(value(e))} />
          <div class="toolbar">
            <Button variant="primary" onClick={() => void doAccept()}>Accept</Button>
            <Button variant="ghost" onClick={() => setText(null)}>Discard</Button>
          </div>
        </>
      ) : null}
    </section>
  );
}

const BOUND_FIELDS: { key: keyof MemBounds; label: string; kind: "int" | "float" | "text" | "flag"; options?: string[] }[] = [
  { key: "maxInterests", label: "Most interests", kind: "int" },
  { key: "targetInterests", label: "Interests aimed for", kind: "int" },
  { key: "maxClusters", label: "Most clusters", kind: "int" },
  { key: "targetClusters", label: "Clusters aimed for", kind: "int" },
  { key: "maxTagsPerInterest", label: "Most tags per interest", kind: "int" },
  { key: "targetTagsPerInterest", label: "Tags per interest aimed for", kind: "int" },
  { key: "maxTotalTags", label: "Most tags in all", kind: "int" },
  { key: "maxClustersPerTag", label: "Most clusters per tag", kind: "int" },
  { key: "topTagsFinal", label: "Tags kept after re-ranking", kind: "int" },
  { key: "stageBMode", label: "Re-ranking", kind: "text", options: ["disabled", "local", "cloud"] },
  { key: "hybridEnabled", label: "Hybrid search", kind: "flag" },
  { key: "hybridTriggerThreshold", label: "Hybrid threshold", kind: "float" },
  { key: "topChunks", label: "Passages taken", kind: "int" },
  { key: "clusterBonusCoefficient", label: "Cluster bonus", kind: "float" },
  { key: "contextTokensLocal", label: "Context tokens (local)", kind: "int" },
  { key: "stageBCloudProvider", label: "Cloud re-ranker", kind: "text", options: ["anthropic", "openai", "google"] },
  { key: "contextTokensCloud", label: "Context tokens (cloud)", kind: "int" },
  { key: "recencyHalfLifeDays", label: "Recency half-life (days)", kind: "float" },
  { key: "strengthThreshold", label: "Strength threshold", kind: "float" },
];

function BoundsForm() {
  const [state, setState] = useState<LoadState<MemBounds>>({ status: "loading" });
  const [draft, setDraft] = useState<Record<string, string | boolean>>({});
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const fill = (b: MemBounds) => {
    setState({ status: "ready", value: b });
    setDraft(Object.fromEntries(BOUND_FIELDS.map((f) => [f.key, typeof b[f.key] === "boolean" ? (b[f.key] as boolean) : String(b[f.key] ?? "")])));
  };
  useEffect(() => { call("mem_bounds_get").then(fill, (err) => setState({ status: "error", error: err })); }, []);
  const save = async (e: Event) => {
    e.preventDefault();
    const bounds = Object.fromEntries(BOUND_FIELDS.map((f) => {
      const v = draft[f.key];
      return [f.key, f.kind === "flag" ? Boolean(v) : f.kind === "text" ? String(v) : Number(v)];
    })) as unknown as MemBounds;
    setSaving(true);
    setError(null);
    try {
      fill(await call("mem_bounds_set", { bounds }));
      showToast("Saved the memory bounds.");
    } catch (err) {
      setError(plainError(err).text);
    } finally {
      setSaving(false);
    }
  };
  return (
    <section class="panel" data-testid="bounds-form">
      <h2>Memory bounds</h2>
      <Loadable state={state} label="the memory bounds">
        {() => (
          <form onSubmit={save} class="bounds-grid">
            {BOUND_FIELDS.map((f) => (
              <Field key={f.key} label={f.label} inline>
                {(id) => f.kind === "flag"
                  ? <input id={id} type="checkbox" checked={Boolean(draft[f.key])} onChange={(e) => setDraft({ ...draft, [f.key]: (e.target as HTMLInputElement).checked })} />
                  : f.options
                    ? <select id={id} value={String(draft[f.key])} onChange={(e) => setDraft({ ...draft, [f.key]: value(e) })}>
                        {[...new Set([...f.options, String(draft[f.key])])].map((o) => <option key={o} value={o}>{o}</option>)}
                      </select>
                    : <input id={id} name={f.key} type="number" step={f.kind === "float" ? "any" : "1"} value={String(draft[f.key])}
                        onInput={(e) => setDraft({ ...draft, [f.key]: value(e) })} data-testid={`bound-${f.key}`} />}
              </Field>
            ))}
            {error ? <div class="field-error" role="alert" data-testid="bounds-error">{error}</div> : null}
            <Button type="submit" variant="primary" busy={saving} data-testid="bounds-save">Save bounds</Button>
          </form>
        )}
      </Loadable>
    </section>
  );
}

function DataPanel({ hasProfile, reload }: { hasProfile: boolean; reload: () => void }) {
  const [pending, setPending] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const exportNow = async () => {
    try {
      const text = await call("mem_profile_export");
      const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = "memory-profile.json";
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    } catch (err) {
      showError("Could not export the memory profile", err);
    }
  };
  const importText = async (text: string, overwrite: boolean) => {
    if (await attempt("Could not import the memory profile", () => call("mem_profile_import", { json: text, overwrite }), reload))
      showToast("Imported the memory profile; your content will be tagged again.");
  };
  const chosen = async (e: Event) => {
    const input = e.target as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    const text = await file.text();
    if (hasProfile) setPending(text);
    else await importText(text, false);
  };
  return (
    <section class="panel" data-testid="memory-data">
      <h2>Export, import, clear</h2>
      <div class="toolbar">
        <Button onClick={() => void exportNow()} data-testid="memory-export">Export</Button>
        <label class="btn">Import…<input type="file" accept="application/json,.json" hidden onChange={(e) => void chosen(e)} data-testid="memory-import" /></label>
        <Button variant="danger" onClick={() => setConfirmClear(true)} data-testid="memory-clear">Clear the memory</Button>
      </div>
      <Dialog title="Replace the memory profile?" open={pending !== null} onClose={() => setPending(null)} testId="import-confirm">
        <p>The imported profile replaces your profile, interests, tags and clusters. Your notes and meetings stay.</p>
        <div class="toolbar">
          <Button variant="danger" onClick={() => { const t = pending; setPending(null); if (t !== null) void importText(t, true); }} data-testid="import-overwrite">Replace</Button>
          <Button variant="ghost" onClick={() => setPending(null)}>Cancel</Button>
        </div>
      </Dialog>
      <Dialog title="Clear the memory?" open={confirmClear} onClose={() => setConfirmClear(false)} testId="clear-confirm">
        <p>This deletes the profile, interests, tags, clusters and what the memory learnt from your content. Your notes and meetings stay.</p>
        <div class="toolbar">
          <Button variant="danger" onClick={() => { setConfirmClear(false); void attempt("Could not clear the memory", () => call("mem_clear_all_data"), reload); }} data-testid="clear-yes">Clear</Button>
          <Button variant="ghost" onClick={() => setConfirmClear(false)}>Cancel</Button>
        </div>
      </Dialog>
    </section>
  );
}

export function ProfileView() {
  const [state, setState] = useState<LoadState<Vocabulary>>({ status: "loading" });
  const [tagInterest, setTagInterest] = useState("");
  const [generation, setGeneration] = useState(0);
  const reload = async () => {
    try {
      const [profile, interests, tags, clusters] = await Promise.all([
        call("mem_profile_get"), call("mem_interests_list"), call("mem_tags_list", {}), call("mem_clusters_list"),
      ]);
      setState({ status: "ready", value: { profile, interests, tags, clusters } });
      setGeneration((g) => g + 1);
    } catch (error) {
      setState({ status: "error", error });
    }
  };
  useEffect(() => { void reload(); }, []);
  const refresh = () => void reload();

  return (
    <div class="view profile-view" data-testid="profile-view">
      <div class="view-header"><h1>Memory profile</h1></div>
      <Loadable state={state} label="the memory profile">
        {(v) => (
          <>
            <ProfileCard key={`${generation}-${v.profile?.updatedAt ?? "none"}`} profile={v.profile} onSaved={refresh} />
            <ProposalPanel<InferenceProposal> title="Suggest a profile" event="mem_personality_token" testId="inference-panel"
              start={[{ label: "Suggest a profile", run: () => call("mem_personality_run_inference", {}) }]}
              accept={(proposal) => call("mem_personality_accept_proposal", { proposal })} onAccepted={refresh} />
            <section class="panel" data-testid="interests-panel">
              <h2>Interests</h2>
              {v.interests.length ? (
                <ul class="list">
                  {v.interests.map((i) => (
                    <VocabularyRow key={`${i.id}-${i.updatedAt}`} row={i} testId="interest-row"
                      onEdit={async (input) => { await attempt("Could not save the interest", () => call("mem_interest_update", { id: i.id, input }), refresh); }}
                      onRetire={async () => { await attempt("Could not retire the interest", () => call("mem_interest_deprecate", { id: i.id }), refresh); }} />
                  ))}
                </ul>
              ) : <EmptyState title="No interests yet" testId="interests-empty">Add what matters to you, or let the local model suggest a profile.</EmptyState>}
              <AddForm label="Interest" testId="interest-add"
                onAdd={(input) => attempt("Could not add the interest", () => call("mem_interest_add", { input: { ...input, source: "user_declared" } }), refresh)} />
            </section>
            <section class="panel" data-testid="tags-panel">
              <h2>Tags</h2>
              {v.tags.length ? (
                <ul class="list">
                  {v.tags.map((t) => (
                    <VocabularyRow key={`${t.id}-${t.updatedAt}`} row={t} testId="tag-row"
                      detail={v.interests.find((i) => i.id === t.interestId)?.displayName ?? "retired interest"}
                      onEdit={async (input) => { await attempt("Could not save the tag", () => call("mem_tag_update", { id: t.id, input: { ...input, description: input.description || null } }), refresh); }}
                      onRetire={async () => { await attempt("Could not retire the tag", () => call("mem_tag_deprecate", { id: t.id }), refresh); }} />
                  ))}
                </ul>
              ) : <EmptyState title="No tags yet" testId="tags-empty">Tags label your content; each belongs to one interest.</EmptyState>}
              {v.interests.length ? (
                <AddForm label="Tag" testId="tag-add"
                  onAdd={(input) => attempt("Could not add the tag", () => call("mem_tag_add", { input: { ...input, description: input.description || null, interestId: tagInterest || v.interests[0].id, source: "user_declared" } }), refresh)}>
                  <select aria-label="Interest of the new tag" value={tagInterest || v.interests[0].id} onChange={(e) => setTagInterest(value(e))}>
                    {v.interests.map((i) => <option key={i.id} value={i.id}>{i.displayName}</option>)}
                  </select>
                </AddForm>
              ) : null}
            </section>
            <section class="panel" data-testid="clusters-panel">
              <h2>Clusters</h2>
              {v.clusters.length ? (
                <ul class="list">
                  {v.clusters.map((c) => (
                    <VocabularyRow key={`${c.id}-${c.updatedAt}`} row={c} testId="cluster-row"
                      onEdit={async (input) => { await attempt("Could not save the cluster", () => call("mem_cluster_update", { id: c.id, input }), refresh); }}
                      onRetire={async () => { await attempt("Could not retire the cluster", () => call("mem_cluster_deprecate", { id: c.id }), refresh); }}>
                      <ClusterMembers key={generation} cluster={c} tags={v.tags} clusters={v.clusters} reload={refresh} />
                    </VocabularyRow>
                  ))}
                </ul>
              ) : <EmptyState title="No clusters yet" testId="clusters-empty">Clusters group tags across interests.</EmptyState>}
              <AddForm label="Cluster" testId="cluster-add"
                onAdd={(input) => attempt("Could not add the cluster", () => call("mem_cluster_add", { input: { ...input, source: "user_declared" } }), refresh)} />
            </section>
            <ProposalPanel<ClusterProposal> title="Cluster proposals" event="mem_cluster_token" testId="cluster-proposal-panel"
              start={[
                { label: "Propose clusters", run: () => call("mem_cluster_propose_from_vocabulary") },
                { label: "Regroup by similarity", run: () => call("mem_cluster_recluster", { preserveUserDeclared: true }) },
              ]}
              accept={(proposal) => call("mem_cluster_accept_proposal", { proposal })} onAccepted={refresh} />
            <BoundsForm key={generation} />
            <DataPanel hasProfile={v.profile !== null} reload={refresh} />
          </>
        )}
      </Loadable>
    </div>
  );
}
