// The workspace's manual notes: written by hand, newest change first.
import { useEffect, useState } from "preact/hooks";
import type { ManualNote } from "../../api";
import { Button } from "../../components/Button";
import { List, ListItem } from "../../components/List";
import { Loadable, type LoadState } from "../../components/Loadable";
import { showError } from "../../components/Toasts";
import { call } from "../../ipc";

export function ManualNotes({ workspaceId }: { workspaceId: string }) {
  const [notes, setNotes] = useState<LoadState<ManualNote[]>>({ status: "loading" });
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const reload = () =>
    call("nl_get_manual_notes", { workspaceId })
      .then((value) => setNotes({ status: "ready", value }))
      .catch((error) => setNotes({ status: "error", error }));
  useEffect(() => { setNotes({ status: "loading" }); void reload(); }, [workspaceId]);
  return (
    <div class="panel" data-testid="library-manual-notes">
      <h2>Manual notes</h2>
      <Loadable state={notes} label="the manual notes" isEmpty={(l) => !l.length} empty={<p class="status">No manual notes yet.</p>}>
        {(list) => (
          <List label="Manual notes">
            {list.map((n) => (
              <ListItem key={n.id} testId="library-manual-note" actions={
                <Button small variant="ghost danger" aria-label={`Delete ${n.title}`}
                  onClick={() => call("nl_delete_manual_note", { id: n.id }).then(reload).catch((e) => showError("Could not delete the note", e))}>✕</Button>
              }>
                <strong>{n.title || "Untitled"}</strong>
                {n.body ? <span class="meta"> · {n.body.slice(0, 80)}</span> : null}
              </ListItem>
            ))}
          </List>
        )}
      </Loadable>
      <form class="field" onSubmit={async (e) => {
        e.preventDefault();
        if (!title.trim()) return;
        try {
          await call("nl_create_manual_note", { data: { workspaceId, title: title.trim(), body: body || null } });
          setTitle("");
          setBody("");
          await reload();
        } catch (err) { showError("Could not add the note", err); }
      }}>
        <input type="text" placeholder="Title" aria-label="Manual note title" data-testid="library-manual-title" value={title}
          onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        <textarea placeholder="Text" aria-label="Manual note text" rows={3} value={body} onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)} />
        <div><Button type="submit" disabled={!title.trim()} data-testid="library-manual-add">Add manual note</Button></div>
      </form>
    </div>
  );
}
