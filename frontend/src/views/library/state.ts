// The library view's state: workspaces, the selected workspace's tree and the selected card,
// fed by the nl_ commands.
import { signal } from "@preact/signals";
import type { LibraryNode, LibraryWorkspace } from "../../api";
import type { LoadState } from "../../components/Loadable";
import { call } from "../../ipc";

export const libraryWorkspaces = signal<LoadState<LibraryWorkspace[]>>({ status: "loading" });
// The workspace last chosen is opened again after a reload or a restart.
const SELECTED_KEY = "quorlen.libraryWorkspace";
export const libraryWorkspaceId = signal<string | null>(readSelected());
export const libraryNodes = signal<LoadState<LibraryNode[]>>({ status: "loading" });
export const selectedNodeId = signal<string | null>(null);

function readSelected(): string | null {
  try {
    return localStorage.getItem(SELECTED_KEY);
  } catch {
    return null;
  }
}

export interface TreeNode { node: LibraryNode; children: TreeNode[] }

// The flat list as a tree. A node whose parent is not in the list shows at the top, so nothing
// stored is ever hidden.
export function buildTree(nodes: LibraryNode[]): TreeNode[] {
  const byId = new Map<string, TreeNode>();
  for (const n of nodes) byId.set(n.id, { node: n, children: [] });
  const roots: TreeNode[] = [];
  for (const n of nodes) {
    const item = byId.get(n.id)!;
    const parent = n.parentId ? byId.get(n.parentId) : undefined;
    if (parent && parent !== item) parent.children.push(item);
    else roots.push(item);
  }
  return roots;
}

// The names of the nodes above `id`, top first (a loop in old data stops the walk).
export function ancestorNames(nodes: LibraryNode[], id: string): string[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const names: string[] = [];
  const seen = new Set<string>([id]);
  let parent = byId.get(id)?.parentId ?? null;
  while (parent && !seen.has(parent)) {
    seen.add(parent);
    const p = byId.get(parent);
    if (!p) break;
    names.unshift(p.name);
    parent = p.parentId;
  }
  return names;
}

// The siblings of `id` in shown order with it moved one place up (-1) or down (+1), or null
// when it cannot move that way.
export function reorderedSiblings(nodes: LibraryNode[], id: string, step: -1 | 1): string[] | null {
  const me = nodes.find((n) => n.id === id);
  if (!me) return null;
  const siblings = nodes.filter((n) => n.parentId === me.parentId && n.workspaceId === me.workspaceId);
  const at = siblings.findIndex((n) => n.id === id);
  const to = at + step;
  if (to < 0 || to >= siblings.length) return null;
  const ids = siblings.map((n) => n.id);
  [ids[at], ids[to]] = [ids[to], ids[at]];
  return ids;
}

export async function loadLibraryWorkspaces(): Promise<void> {
  try {
    const list = await call("nl_get_workspaces");
    libraryWorkspaces.value = { status: "ready", value: list };
    if (!list.some((w) => w.id === libraryWorkspaceId.value)) await selectLibraryWorkspace(list[0]?.id ?? null);
    else await loadLibraryNodes();
  } catch (error) {
    libraryWorkspaces.value = { status: "error", error };
  }
}

export async function selectLibraryWorkspace(id: string | null): Promise<void> {
  libraryWorkspaceId.value = id;
  try {
    if (id) localStorage.setItem(SELECTED_KEY, id);
  } catch {
    // the choice is only a convenience
  }
  selectedNodeId.value = null;
  await loadLibraryNodes();
}

export async function loadLibraryNodes(): Promise<void> {
  const ws = libraryWorkspaceId.value;
  if (!ws) {
    libraryNodes.value = { status: "ready", value: [] };
    return;
  }
  try {
    const list = await call("nl_get_nodes", { workspaceId: ws });
    if (libraryWorkspaceId.value === ws) libraryNodes.value = { status: "ready", value: list };
  } catch (error) {
    libraryNodes.value = { status: "error", error };
  }
}

export async function createLibraryWorkspace(name: string): Promise<void> {
  const ws = await call("nl_create_workspace", { data: { name } });
  await loadLibraryWorkspaces();
  await selectLibraryWorkspace(ws.id);
}

export async function createLibraryNode(name: string, level: 0 | 1, parentId: string | null): Promise<LibraryNode> {
  const ws = libraryWorkspaceId.value;
  if (!ws) throw "Choose or add a workspace first.";
  const current = libraryNodes.value.status === "ready" ? libraryNodes.value.value : [];
  const sortOrder = current.filter((n) => n.parentId === parentId).length;
  const node = await call("nl_create_node", { data: { workspaceId: ws, parentId, name, level, sortOrder } });
  await loadLibraryNodes();
  return node;
}

export async function updateLibraryNode(data: { id: string; name?: string; parentId?: string | null }): Promise<void> {
  try {
    await call("nl_update_node", { data });
  } finally {
    await loadLibraryNodes();
  }
}

export async function moveLibraryNode(id: string, step: -1 | 1): Promise<void> {
  const list = libraryNodes.value.status === "ready" ? libraryNodes.value.value : [];
  const ids = reorderedSiblings(list, id, step);
  if (!ids) return;
  await call("nl_reorder_nodes", { ids });
  await loadLibraryNodes();
}

export async function deleteLibraryNode(id: string): Promise<void> {
  await call("nl_delete_node", { id });
  if (selectedNodeId.value === id) selectedNodeId.value = null;
  await loadLibraryNodes();
}
