// The workspace's folder and note tree: add, rename, move, reorder and delete nodes.
import { useState } from "preact/hooks";
import type { LibraryNode } from "../../api";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { List, ListItem } from "../../components/List";
import { Loadable } from "../../components/Loadable";
import { showError } from "../../components/Toasts";
import { errorText } from "../../errors";
import {
  buildTree, createLibraryNode, deleteLibraryNode, libraryNodes, libraryWorkspaceId, moveLibraryNode, selectedNodeId,
  updateLibraryNode, type TreeNode,
} from "./state";

type Pending = { kind: "rename" | "move" | "delete"; node: LibraryNode };

function Branch({ item, depth, onAction }: { item: TreeNode; depth: number; onAction: (p: Pending) => void }) {
  const n = item.node;
  const label = n.name || (n.level === 0 ? "Untitled folder" : "Untitled note");
  return (
    <>
      <ListItem testId="library-node" selected={selectedNodeId.value === n.id} actions={<>
        <Button variant="ghost" small aria-label={`Move ${label} up`} title="Up" onClick={() => moveLibraryNode(n.id, -1).catch((e) => showError("Could not reorder", e))}>↑</Button>
        <Button variant="ghost" small aria-label={`Move ${label} down`} title="Down" onClick={() => moveLibraryNode(n.id, 1).catch((e) => showError("Could not reorder", e))}>↓</Button>
        <Button variant="ghost" small aria-label={`Rename ${label}`} title="Rename" onClick={() => onAction({ kind: "rename", node: n })}>✎</Button>
        <Button variant="ghost" small aria-label={`Move ${label} to…`} title="Move to…" onClick={() => onAction({ kind: "move", node: n })}>↳</Button>
        <Button variant="ghost danger" small aria-label={`Delete ${label}`} title="Delete" onClick={() => onAction({ kind: "delete", node: n })}>✕</Button>
      </>}>
        <button type="button" class="linkish" style={{ paddingLeft: `${depth * 16}px` }} data-node-name={n.name}
          onClick={() => { selectedNodeId.value = n.id; }}>
          <span aria-hidden="true">{n.level === 0 ? "📁 " : "📄 "}</span>{label}
        </button>
      </ListItem>
      {item.children.map((c) => <Branch key={c.node.id} item={c} depth={depth + 1} onAction={onAction} />)}
    </>
  );
}

function MoveDialog({ node, nodes, onClose }: { node: LibraryNode; nodes: LibraryNode[]; onClose: () => void }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const move = async (parentId: string | null) => {
    setBusy(true);
    setError(null);
    try {
      await updateLibraryNode({ id: node.id, parentId });
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  // Every other node is offered; the back end refuses a move into the node's own subtree and
  // the reason is shown here.
  const targets = nodes.filter((n) => n.id !== node.id);
  return (
    <>
      <p>Put “{node.name}” under:</p>
      <List label="Move targets" testId="move-targets">
        <ListItem actions={<Button small busy={busy} onClick={() => move(null)}>Move here</Button>}>Top level</ListItem>
        {targets.map((t) => (
          <ListItem key={t.id} testId="move-target" actions={<Button small busy={busy} aria-label={`Move under ${t.name}`} onClick={() => move(t.id)}>Move here</Button>}>
            {t.name}
          </ListItem>
        ))}
      </List>
      {error ? <div class="error-box" role="alert" data-testid="move-error">Could not move: {error}</div> : null}
      <div class="dialog-actions"><Button onClick={onClose}>Cancel</Button></div>
    </>
  );
}

function RenameForm({ node, onClose }: { node: LibraryNode; onClose: () => void }) {
  const [value, setValue] = useState(node.name);
  return (
    <form class="field" onSubmit={async (e) => {
      e.preventDefault();
      try { await updateLibraryNode({ id: node.id, name: value }); onClose(); } catch (err) { showError("Could not rename", err); }
    }}>
      <input aria-label="New name" data-testid="library-rename-input" value={value} autoFocus
        onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
      <div class="dialog-actions">
        <Button onClick={onClose}>Cancel</Button>
        <Button type="submit" variant="primary" data-testid="library-rename-save">Save</Button>
      </div>
    </form>
  );
}

export function LibraryTree() {
  const [pending, setPending] = useState<Pending | null>(null);
  const [name, setName] = useState("");
  const [level, setLevel] = useState<0 | 1>(0);
  const [parent, setParent] = useState("");
  const [busy, setBusy] = useState(false);
  const close = () => setPending(null);
  const list = libraryNodes.value.status === "ready" ? libraryNodes.value.value : [];
  if (!libraryWorkspaceId.value) return <EmptyState title="No workspace selected">Add a workspace to start a library.</EmptyState>;
  return (
    <div class="panel" data-testid="library-tree">
      <h2>Files</h2>
      <Loadable state={libraryNodes.value} label="the tree" isEmpty={(l) => !l.length}
        empty={<EmptyState title="The tree is empty" testId="library-tree-empty">Add a folder or a note below.</EmptyState>}>
        {(nodes) => (
          <List label="Folders and notes" testId="library-node-list">
            {buildTree(nodes).map((t) => <Branch key={t.node.id} item={t} depth={0} onAction={setPending} />)}
          </List>
        )}
      </Loadable>
      <form class="inline-form" style={{ marginTop: "8px" }} onSubmit={async (e) => {
        e.preventDefault();
        if (!name.trim()) return;
        setBusy(true);
        try {
          const node = await createLibraryNode(name.trim(), level, parent || null);
          selectedNodeId.value = node.id;
          setName("");
        } catch (err) { showError("Could not add", err); } finally { setBusy(false); }
      }}>
        <input type="text" placeholder="Name" aria-label="New node name" data-testid="library-node-name" value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <select aria-label="Kind" data-testid="library-node-kind" value={String(level)}
          onChange={(e) => setLevel((e.target as HTMLSelectElement).value === "0" ? 0 : 1)}>
          <option value="0">Folder</option>
          <option value="1">Note</option>
        </select>
        <select aria-label="Inside" data-testid="library-node-parent" value={parent} onChange={(e) => setParent((e.target as HTMLSelectElement).value)}>
          <option value="">At the top</option>
          {list.map((n) => <option key={n.id} value={n.id}>Inside {n.name}</option>)}
        </select>
        <Button type="submit" variant="primary" busy={busy} disabled={!name.trim()} data-testid="library-node-add">Add</Button>
      </form>

      <Dialog title="Rename" open={pending?.kind === "rename"} onClose={close} testId="library-rename-dialog">
        {pending?.kind === "rename" ? <RenameForm node={pending.node} onClose={close} /> : null}
      </Dialog>
      <Dialog title="Move to…" open={pending?.kind === "move"} onClose={close} testId="library-move-dialog">
        {pending?.kind === "move" ? <MoveDialog node={pending.node} nodes={list} onClose={close} /> : null}
      </Dialog>
      <Dialog title="Delete?" open={pending?.kind === "delete"} onClose={close} testId="library-delete-dialog">
        <p>“{pending?.node.name}” and everything inside it will be deleted.</p>
        <div class="dialog-actions">
          <Button onClick={close}>Cancel</Button>
          <Button variant="danger primary" data-testid="library-confirm-delete" onClick={async () => {
            if (!pending) return;
            try { await deleteLibraryNode(pending.node.id); close(); } catch (e) { showError("Could not delete", e); }
          }}>Delete</Button>
        </div>
      </Dialog>
    </div>
  );
}
