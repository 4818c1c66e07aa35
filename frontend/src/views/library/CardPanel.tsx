// The selected card: its note document, attached files, tags and suggested tags.
import { useEffect, useState } from "preact/hooks";
import type { CardTag, LibraryNode, NlDocument, TagDefinition } from "../../api";
import { Button } from "../../components/Button";
import { List, ListItem } from "../../components/List";
import { showError, showToast } from "../../components/Toasts";
import { errorText } from "../../errors";
import { call, hostKind, invoke } from "../../ipc";
import { ancestorNames } from "./state";

const MIME_BY_EXTENSION: Record<string, string> = {
  pdf: "application/pdf", png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", txt: "text/plain",
  md: "text/markdown", csv: "text/csv", json: "application/json", doc: "application/msword",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
};

export function guessMimeType(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  return (dot > 0 && MIME_BY_EXTENSION[fileName.slice(dot + 1).toLowerCase()]) || "application/octet-stream";
}

export function baseName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? path;
}

function NoteDocument({ node }: { node: LibraryNode }) {
  const [doc, setDoc] = useState<NlDocument | null>(null);
  const [body, setBody] = useState("");
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let stale = false;
    setDoc(null);
    setError(null);
    (async () => {
      const docs = await call("nl_get_documents", { workspaceId: node.workspaceId, nodeId: node.id });
      // One note document per card: the newest with exactly this card's anchors, made on first use.
      const found = docs.find((d) => d.docType === "note") ??
        (await call("nl_create_document", { input: { workspaceId: node.workspaceId, nodeId: node.id, title: node.name || "Untitled", docType: "note", body: "" } }));
      if (!stale) { setDoc(found); setBody(found.body ?? ""); }
    })().catch((e) => { if (!stale) setError(e); });
    return () => { stale = true; };
  }, [node.id]);
  if (error) return <div class="error-box" role="alert">Could not load the note: {errorText(error)}</div>;
  if (!doc) return <p class="status">Loading the note…</p>;
  return (
    <form class="field" onSubmit={async (e) => {
      e.preventDefault();
      setBusy(true);
      try { await call("nl_update_document", { input: { id: doc.id, body } }); showToast("Saved"); }
      catch (err) { showError("Could not save the note", err); } finally { setBusy(false); }
    }}>
      <textarea aria-label="Note text" data-testid="library-doc-body" rows={6} value={body}
        onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)} />
      <div><Button type="submit" busy={busy} data-testid="library-doc-save">Save note</Button></div>
    </form>
  );
}

function Attachments({ node }: { node: LibraryNode }) {
  const [files, setFiles] = useState<NlDocument[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let stale = false;
    call("nl_get_documents", { workspaceId: node.workspaceId, nodeId: node.id })
      .then((docs) => { if (!stale) { setFiles(docs.filter((d) => d.docType === "file")); setError(null); } })
      .catch((e) => { if (!stale) setError(e); });
    return () => { stale = true; };
  }, [node.id, tick]);
  const attach = async () => {
    try {
      const picked = await invoke<string | null>("plugin:dialog|open", { options: { title: "Attach a file", multiple: false } });
      if (!picked) return;
      const fileName = baseName(picked);
      await call("nl_attach_file", { workspaceId: node.workspaceId, nodeId: node.id, sourcePath: picked, fileName, fileSize: 0, mimeType: guessMimeType(fileName) });
      setTick((t) => t + 1);
    } catch (e) { showError("Could not attach the file", e); }
  };
  return (
    <div class="panel">
      <h3>Attachments</h3>
      {error ? <div class="error-box" role="alert">Could not load the attachments: {errorText(error)}</div> : null}
      {files === null && !error ? <p class="status">Loading…</p> : null}
      {files && !files.length ? <p class="status" data-testid="library-no-files">No attached files.</p> : null}
      {files && files.length ? (
        <List label="Attached files" testId="library-files">
          {files.map((f) => (
            <ListItem key={f.id} testId="library-file" actions={
              <Button small aria-label={`Open ${f.fileName ?? f.title}`} onClick={() => call("nl_open_file", { docId: f.id }).catch((e) => showError("Could not open the file", e))}>Open</Button>
            }>{f.fileName ?? f.title}</ListItem>
          ))}
        </List>
      ) : null}
      {hostKind() === "desktop" ? <Button onClick={attach} data-testid="library-attach">Attach file…</Button> : null}
    </div>
  );
}

function Tags({ node, nodes }: { node: LibraryNode; nodes: LibraryNode[] }) {
  const ws = node.workspaceId;
  const [definitions, setDefinitions] = useState<TagDefinition[]>([]);
  const [applied, setApplied] = useState<CardTag[]>([]);
  const [name, setName] = useState("");
  const [colour, setColour] = useState("#705278");
  const [suggested, setSuggested] = useState<string[] | null>(null);
  const [suggesting, setSuggesting] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const reload = async () => {
    try {
      const [defs, tags] = await Promise.all([
        call("nl_get_tag_definitions", { workspaceId: ws }),
        call("nl_get_tags_for_card", { workspaceId: ws, nodeId: node.id }),
      ]);
      setDefinitions(defs);
      setApplied(tags);
      setError(null);
    } catch (e) { setError(e); }
  };
  useEffect(() => { setSuggested(null); void reload(); }, [node.id]);

  const define = async (tagName: string, tagColour?: string) =>
    call("nl_create_tag_definition", { input: { workspaceId: ws, name: tagName, colour: tagColour ?? null } });
  const apply = async (tagId: string) => {
    try { await call("nl_apply_tag", { input: { workspaceId: ws, tagId, nodeId: node.id } }); await reload(); }
    catch (e) { showError("Could not tag the card", e); }
  };
  const suggest = async () => {
    setSuggesting(true);
    try {
      const bundle = await call("nl_gather_card_content", { workspaceId: ws, nodeId: node.id });
      const content = [bundle.nodeDescription ?? "", ...bundle.meetingTitles, ...bundle.meetingSummaries, ...bundle.manualNoteBodies,
        ...bundle.documentBodies, ...bundle.transcriptExcerpts].filter(Boolean).join("\n");
      const tags = await call("nl_suggest_tags", { input: {
        cardTitle: node.name, cardType: node.level === 0 ? "folder" : "note", parentNames: ancestorNames(nodes, node.id), content: content || null,
      } });
      setSuggested(tags.filter((t) => !bundle.existingTagNames.includes(t)));
    } catch (e) { showError("Could not suggest tags", e); } finally { setSuggesting(false); }
  };
  return (
    <div class="panel" data-testid="library-tags">
      <h3>Tags</h3>
      {error ? <div class="error-box" role="alert">Could not load the tags: {errorText(error)}</div> : null}
      <div class="chips" data-testid="library-applied-tags">
        {applied.length ? applied.map((t) => (
          <span key={t.id} class="chip" style={{ borderColor: t.tagColour }} data-testid="library-applied-tag">
            {t.tagName}
            <button type="button" class="linkish" aria-label={`Remove tag ${t.tagName}`}
              onClick={() => call("nl_remove_card_tag", { cardTagId: t.id }).then(reload).catch((e) => showError("Could not remove the tag", e))}>✕</button>
          </span>
        )) : <span class="status">This card has no tags.</span>}
      </div>
      <h4>Workspace tags</h4>
      <List label="Tag definitions" testId="library-tag-definitions">
        {definitions.map((d) => (
          <ListItem key={d.id} testId="library-tag-definition" actions={<>
            <Button small aria-label={`Apply ${d.name}`} onClick={() => apply(d.id)}>Apply</Button>
            <Button small variant="ghost danger" aria-label={`Delete tag ${d.name}`}
              onClick={() => call("nl_delete_tag_definition", { tagId: d.id }).then(reload).catch((e) => showError("Could not delete the tag", e))}>✕</Button>
          </>}>
            <span class="swatch" style={{ background: d.colour }} aria-hidden="true" /> {d.name}
          </ListItem>
        ))}
      </List>
      <form class="inline-form" onSubmit={async (e) => {
        e.preventDefault();
        if (!name.trim()) return;
        try { await define(name.trim(), colour); setName(""); await reload(); } catch (err) { showError("Could not add the tag", err); }
      }}>
        <input type="text" placeholder="New tag" aria-label="New tag name" data-testid="library-tag-name" value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <input type="color" aria-label="Tag colour" value={colour} onInput={(e) => setColour((e.target as HTMLInputElement).value)} />
        <Button type="submit" disabled={!name.trim()} data-testid="library-tag-add">Add tag</Button>
      </form>
      <div style={{ marginTop: "8px" }}>
        <Button onClick={suggest} busy={suggesting} data-testid="library-suggest">Suggest tags</Button>
        {suggested ? (
          <div class="chips" data-testid="library-suggestions">
            {suggested.length ? suggested.map((s) => (
              <button key={s} type="button" class="chip" title="Add and apply this tag" onClick={async () => {
                try { const d = await define(s); await apply(d.id); setSuggested((l) => (l ?? []).filter((x) => x !== s)); }
                catch (e) { showError("Could not add the tag", e); }
              }}>+ {s}</button>
            )) : <span class="status">No suggestions.</span>}
          </div>
        ) : null}
      </div>
    </div>
  );
}

export function CardPanel({ node, nodes }: { node: LibraryNode; nodes: LibraryNode[] }) {
  return (
    <div class="library-card" data-testid="library-card">
      <h2>{node.name || "Untitled"}</h2>
      <NoteDocument node={node} />
      <Attachments node={node} />
      <Tags node={node} nodes={nodes} />
    </div>
  );
}
