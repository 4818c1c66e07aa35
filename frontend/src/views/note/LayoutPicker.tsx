// The canvas's layouts: built-in presets first, then the user's own. A layout is applied to the
// cards of this note; presets can be duplicated, the user's own renamed and deleted, and any
// layout exported to a file or imported from one.
import { useEffect, useRef, useState } from "preact/hooks";
import type { LayoutRecord } from "../../api";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { Loadable, type LoadState } from "../../components/Loadable";
import { showError, showToast } from "../../components/Toasts";
import { call } from "../../ipc";
import { applyLayout, layoutFileName, presetsFirst, type LayoutItem } from "../../layouts";
import type { NoteSession } from "../../stores/note-session";

const TYPE_OF_KIND = { card: "text", meeting: "transcription", other: "file_link" } as const;

function itemsOf(session: NoteSession): LayoutItem[] {
  return session.cards.value.map((c, n) => ({
    id: c.elementId,
    type: TYPE_OF_KIND[c.kind],
    title: c.title.value,
    createdAt: n,
    updatedAt: n,
    width: c.box.value.width,
    height: c.box.value.height,
    x: c.box.value.x,
    y: c.box.value.y,
    hasBody: Boolean(c.bodyText.value),
  }));
}

function download(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function LayoutPicker({ session, workspaceId, open, onClose }: {
  session: NoteSession;
  workspaceId: string | null;
  open: boolean;
  onClose: () => void;
}) {
  const [state, setState] = useState<LoadState<LayoutRecord[]>>({ status: "loading" });
  const [renaming, setRenaming] = useState<LayoutRecord | null>(null);
  const [name, setName] = useState("");
  const [deleting, setDeleting] = useState<LayoutRecord | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const reload = async () => {
    try {
      const list = await call("layouts_list", { scope: "note", workspaceId });
      setState({ status: "ready", value: presetsFirst(list) });
    } catch (error) {
      setState({ status: "error", error });
    }
  };
  useEffect(() => {
    if (open) void reload();
  }, [open, workspaceId]);

  const apply = async (layout: LayoutRecord) => {
    try {
      for (const p of applyLayout(layout.specJson, itemsOf(session))) session.moveCard(p.id, { x: p.x, y: p.y, width: p.width, height: p.height });
      await call("layouts_mark_used", { id: layout.id });
      showToast(`Applied “${layout.name}”.`);
      onClose();
    } catch (err) {
      showError("Could not apply the layout", err);
    }
  };
  const duplicate = async (layout: LayoutRecord) => {
    try {
      await call("layouts_duplicate", { id: layout.id, newName: `${layout.name} (copy)` });
      await reload();
    } catch (err) {
      showError("Could not duplicate the layout", err);
    }
  };
  const saveName = async (e: Event) => {
    e.preventDefault();
    const l = renaming;
    setRenaming(null);
    if (!l || !name.trim()) return;
    try {
      await call("layouts_update", { input: { id: l.id, name: name.trim() } });
      await reload();
    } catch (err) {
      showError("Could not rename the layout", err);
    }
  };
  const remove = async () => {
    const l = deleting;
    setDeleting(null);
    if (!l) return;
    try {
      await call("layouts_delete", { id: l.id });
      await reload();
    } catch (err) {
      showError("Could not delete the layout", err);
    }
  };
  const exportLayout = async (layout: LayoutRecord) => {
    try {
      download(layoutFileName(layout.name), await call("layouts_export_json", { id: layout.id }));
    } catch (err) {
      showError("Could not export the layout", err);
    }
  };
  const importFile = async (file: File | undefined) => {
    if (!file) return;
    try {
      const imported = await call("layouts_import_json", { json: await file.text(), workspaceId });
      showToast(`Imported “${imported.name}”.`);
      await reload();
    } catch (err) {
      showError("Could not import the layout", err);
    } finally {
      if (fileInput.current) fileInput.current.value = "";
    }
  };

  return (
    <>
      <Dialog title="Layouts" open={open} onClose={onClose} testId="layout-picker">
        <Loadable state={state} label="the layouts" isEmpty={(v) => v.length === 0}
          empty={<EmptyState title="No layouts" testId="layouts-empty">Import a layout file to add one.</EmptyState>}>
          {(list) => (
            <ul class="layout-list" data-testid="layout-list">
              {list.map((l) => (
                <li key={l.id} class="layout-row" data-testid="layout-row" data-kind={l.kind} data-name={l.name}>
                  <div class="layout-text">
                    <strong>{l.name || "Untitled layout"}</strong>
                    {l.kind === "preset" ? <span class="badge">Built in</span> : null}
                    {l.description ? <small>{l.description}</small> : null}
                  </div>
                  <div class="layout-actions">
                    <Button small variant="primary" onClick={() => void apply(l)} data-testid="layout-apply">Apply</Button>
                    <Button small onClick={() => void duplicate(l)} data-testid="layout-duplicate">Duplicate</Button>
                    <Button small onClick={() => void exportLayout(l)} data-testid="layout-export">Export</Button>
                    {l.kind === "user" ? (
                      <>
                        <Button small onClick={() => { setName(l.name); setRenaming(l); }} data-testid="layout-rename">Rename</Button>
                        <Button small variant="danger" onClick={() => setDeleting(l)} data-testid="layout-delete">Delete</Button>
                      </>
                    ) : null}
                  </div>
                </li>
              ))}
            </ul>
          )}
        </Loadable>
        <div class="dialog-actions">
          <input ref={fileInput} type="file" accept=".quorlen-layout.json,.json,application/json" hidden data-testid="layout-import-file"
            onChange={(e) => void importFile((e.target as HTMLInputElement).files?.[0])} />
          <Button onClick={() => fileInput.current?.click()} data-testid="layout-import">Import…</Button>
          <Button onClick={onClose}>Close</Button>
        </div>
      </Dialog>
      <Dialog title="Rename layout" open={renaming !== null} onClose={() => setRenaming(null)} testId="layout-rename-dialog">
        <form onSubmit={(e) => void saveName(e)}>
          <input type="text" aria-label="Layout name" data-testid="layout-name" value={name} autoFocus
            onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <div class="dialog-actions">
            <Button onClick={() => setRenaming(null)}>Cancel</Button>
            <Button type="submit" variant="primary" data-testid="layout-name-save">Save</Button>
          </div>
        </form>
      </Dialog>
      <Dialog title="Delete layout?" open={deleting !== null} onClose={() => setDeleting(null)} testId="layout-delete-dialog">
        <p>“{deleting?.name}” will be deleted.</p>
        <div class="dialog-actions">
          <Button onClick={() => setDeleting(null)}>Cancel</Button>
          <Button variant="danger primary" data-testid="layout-delete-confirm" onClick={() => void remove()}>Delete</Button>
        </div>
      </Dialog>
    </>
  );
}
