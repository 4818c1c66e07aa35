// The notes library: workspaces, their folder and note tree, the selected card and the
// workspace's manual notes, with a one-time introduction.
import { useEffect, useState } from "preact/hooks";
import { Button } from "../components/Button";
import { List, ListItem } from "../components/List";
import { Loadable } from "../components/Loadable";
import { showError } from "../components/Toasts";
import { call } from "../ipc";
import { CardPanel } from "./library/CardPanel";
import { LibraryTree } from "./library/LibraryTree";
import { ManualNotes } from "./library/ManualNotes";
import {
  createLibraryWorkspace, libraryNodes, libraryWorkspaceId, libraryWorkspaces, loadLibraryWorkspaces, selectedNodeId,
  selectLibraryWorkspace,
} from "./library/state";

function Intro() {
  const [show, setShow] = useState(false);
  useEffect(() => {
    call("nl_onboarding_status").then((s) => setShow(!s.completed)).catch(() => setShow(false));
  }, []);
  if (!show) return null;
  return (
    <div class="panel intro" role="note" data-testid="library-intro">
      <h2>Your library</h2>
      <p>Keep folders and notes per workspace, attach files, tag cards and let the assistant suggest tags.</p>
      <Button variant="primary" data-testid="library-intro-done" onClick={() =>
        call("nl_complete_onboarding").then(() => setShow(false)).catch((e) => showError("Could not save", e))}>Got it</Button>
    </div>
  );
}

export function LibraryView() {
  const [wsName, setWsName] = useState("");
  useEffect(() => { void loadLibraryWorkspaces(); }, []);
  const nodes = libraryNodes.value.status === "ready" ? libraryNodes.value.value : [];
  const selected = nodes.find((n) => n.id === selectedNodeId.value) ?? null;
  const ws = libraryWorkspaceId.value;
  return (
    <div class="view" data-testid="library-view">
      <div class="view-header"><h1>Library</h1></div>
      <Intro />
      <div class="library-layout" style={{ display: "grid", gridTemplateColumns: "minmax(200px, 1fr) minmax(260px, 2fr) minmax(280px, 2fr)", gap: "12px" }}>
        <div class="panel">
          <h2>Workspaces</h2>
          <Loadable state={libraryWorkspaces.value} label="the workspaces" isEmpty={(l) => !l.length}
            empty={<p class="status" data-testid="library-no-workspace">No workspace yet: add one below.</p>}>
            {(list) => (
              <List label="Library workspaces" testId="library-workspaces">
                {list.map((w) => (
                  <ListItem key={w.id} selected={w.id === ws}>
                    <button type="button" class="linkish" onClick={() => selectLibraryWorkspace(w.id)}>
                      <span class="swatch" style={{ background: w.colour }} aria-hidden="true" /> {w.name || "Untitled workspace"}
                    </button>
                  </ListItem>
                ))}
              </List>
            )}
          </Loadable>
          <form class="inline-form" style={{ marginTop: "8px" }} onSubmit={async (e) => {
            e.preventDefault();
            if (!wsName.trim()) return;
            try { await createLibraryWorkspace(wsName.trim()); setWsName(""); } catch (err) { showError("Could not add the workspace", err); }
          }}>
            <input type="text" placeholder="New workspace" aria-label="New library workspace" data-testid="library-workspace-name"
              value={wsName} onInput={(e) => setWsName((e.target as HTMLInputElement).value)} />
            <Button type="submit" disabled={!wsName.trim()} data-testid="library-workspace-add">Add</Button>
          </form>
        </div>
        <LibraryTree />
        <div style={{ display: "flex", flexDirection: "column", gap: "12px", minWidth: 0 }}>
          {selected ? <CardPanel key={selected.id} node={selected} nodes={nodes} /> : <p class="status">Select a folder or note to see its card.</p>}
          {ws ? <ManualNotes workspaceId={ws} /> : null}
        </div>
      </div>
    </div>
  );
}
