// The task board: saved boards, columns per status (or the board's own columns), cards that move
// by drag and drop, filters, and a panel with a task's fields, sub-tasks, history and reactions.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Task, TaskActivity, TaskBoard, TaskFilter, TaskPatch } from "../api";
import { call } from "../ipc";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { showError, showToast } from "../components/Toasts";

export const STATUSES: { id: string; label: string }[] = [
  { id: "pending", label: "To Do" },
  { id: "in_progress", label: "In Progress" },
  { id: "done", label: "Done" },
  { id: "cancelled", label: "Cancelled" },
];
const PRIORITIES = ["low", "medium", "high"];
const REACTIONS: { kind: string; label: string }[] = [
  { kind: "ack", label: "👍" },
  { kind: "looking", label: "👀" },
  { kind: "blocked", label: "⛔" },
  { kind: "important", label: "❗" },
];
const DUE_WINDOWS = [
  { id: "", label: "Any due date" },
  { id: "overdue", label: "Overdue" },
  { id: "today", label: "Due today" },
  { id: "this_week", label: "Next 7 days" },
  { id: "this_month", label: "Next 30 days" },
  { id: "no_due", label: "No due date" },
];
const GAP = 65536;

// One column of a board: user-defined (`columnOrderJson`) or one per status.
export interface Column { id: string; title: string; status: string; custom: boolean }

// The board's columns; a layout that is not an array of descriptors gives the status columns.
export function boardColumns(board: TaskBoard | null): Column[] {
  const fallback = STATUSES.map((s) => ({ id: s.id, title: s.label, status: s.id, custom: false }));
  if (!board?.columnOrderJson) return fallback;
  try {
    const parsed: unknown = JSON.parse(board.columnOrderJson);
    if (!Array.isArray(parsed)) return fallback;
    const cols: Column[] = [];
    for (const c of parsed) {
      if (!c || typeof c !== "object") continue;
      const o = c as Record<string, unknown>;
      if (typeof o.id !== "string") continue;
      const status = typeof o.status === "string" && STATUSES.some((s) => s.id === o.status) ? o.status : "pending";
      const title = typeof o.title === "string" ? o.title : typeof o.name === "string" ? o.name : o.id;
      cols.push({ id: o.id, title, status, custom: true });
    }
    return cols.length ? cols : fallback;
  } catch {
    return fallback;
  }
}

// The column a task shows in: its own column when the board has it, else the first for its status.
export function columnOf(task: Task, columns: Column[]): string | undefined {
  const own = columns.find((c) => c.custom && c.id === task.columnId);
  if (own) return own.id;
  return columns.find((c) => c.status === task.status)?.id;
}

// The sort order for a drop between two neighbours (the midpoint, rounded down; 65536 past the
// ends), or null when the neighbours are too close and the column must be renumbered first.
export function dropSortOrder(before: number | undefined, after: number | undefined): number | null {
  if (before === undefined && after === undefined) return 0;
  if (before === undefined) return after! - GAP;
  if (after === undefined) return before + GAP;
  if (after - before < 2) return null;
  return Math.floor((before + after) / 2);
}

function Card({ task, onOpen, onDragStart }: { task: Task; onOpen: () => void; onDragStart: (e: DragEvent) => void }) {
  return (
    <li class="task-card" data-testid="task-card" data-task-id={task.id} draggable onDragStart={onDragStart}
      onClick={onOpen} onKeyDown={(e) => e.key === "Enter" && onOpen()} tabIndex={0}>
      <div class="task-card-title">
        <span class={`task-priority ${task.priority}`} title={`Priority: ${task.priority}`} />
        {task.title}
      </div>
      <div class="task-card-meta">
        {task.assignee ? <span>@{task.assignee}</span> : null}
        {task.dueDate ? <span>Due {task.dueDate}</span> : null}
        {task.sourceMeetingTitle ? <span data-testid="task-meeting">{task.sourceMeetingTitle}</span> : null}
        {task.subtaskCount ? <span>{task.subtaskDoneCount}/{task.subtaskCount} sub-tasks</span> : null}
      </div>
      {task.tags.length ? <div class="task-tags">{task.tags.map((t, i) => <span key={`${t}${i}`} class="task-tag">{t}</span>)}</div> : null}
      {task.reactions.length ? (
        <div class="task-card-meta">
          {task.reactions.map((r) => <span key={r.reaction}>{REACTIONS.find((k) => k.kind === r.reaction)?.label ?? r.reaction} {r.count}</span>)}
        </div>
      ) : null}
    </li>
  );
}

const ACTIVITY_TEXT: Record<string, (a: TaskActivity) => string> = {
  created: () => "created this",
  status_changed: (a) => `moved this to ${STATUSES.find((s) => s.id === a.toValue)?.label ?? "?"}`,
  priority_changed: (a) => `changed priority to ${a.toValue ?? "?"}`,
  assignee_changed: (a) => (a.toValue ? `assigned to ${a.toValue}` : "unassigned this"),
  due_changed: (a) => (a.toValue ? `set due date to ${a.toValue}` : "cleared the due date"),
  title_changed: () => "renamed this",
  description_changed: () => "edited the description",
  tag_added: (a) => `added tag ${a.toValue ?? "?"}`,
  tag_removed: (a) => `removed tag ${a.fromValue ?? "?"}`,
  reaction_added: (a) => `reacted with ${a.toValue ?? "?"}`,
  reaction_removed: () => "removed a reaction",
};

// The panel's form fields as a task fills them.
type TaskDraft = ReturnType<typeof draftOf>;
function draftOf(t: Task) {
  return {
    title: t.title, description: t.description ?? "", assignee: t.assignee ?? "", dueDate: t.dueDate ?? "",
    priority: t.priority, status: t.status, tags: t.tags.join(", "),
  };
}

const taskStamp = (t?: Task) => (t ? `${t.updatedAt}|${t.status}|${t.columnId ?? ""}|${t.sortOrder}` : undefined);

// `stamp`: the task as the board last read it (its change time, status and place); the panel reads
// the task again when it moves on. The change time alone counts whole seconds, so two moves within
// one second would look like none.
function TaskPanel({ id, stamp, onClose, onChanged }: { id: string; stamp?: string; onClose: () => void; onChanged: () => void }) {
  const [task, setTask] = useState<Task | null>(null);
  const shown = useRef<Task | null>(null);
  const [subtasks, setSubtasks] = useState<Task[]>([]);
  const [history, setHistory] = useState<TaskActivity[]>([]);
  const [draft, setDraft] = useState({ title: "", description: "", assignee: "", dueDate: "", priority: "medium", status: "pending", tags: "" });
  const [newSub, setNewSub] = useState("");
  const [busy, setBusy] = useState(false);
  // Only the latest read is shown: an earlier one that answers late holds the task as it was.
  const reads = useRef(0);

  const load = async (keepEdits = true) => {
    const read = ++reads.current;
    try {
      const [t, subs, hist] = await Promise.all([
        call("task_get", { id }), call("task_subtasks_list", { parentId: id }), call("task_activity_list", { actionId: id }),
      ]);
      if (read !== reads.current) return;
      // A field edited here and not saved yet keeps the edit; the others show the task as it is now.
      const before = keepEdits && shown.current ? draftOf(shown.current) : null;
      if (t) setDraft((d) => {
        const now = draftOf(t);
        if (!before) return now;
        for (const key of Object.keys(now) as (keyof TaskDraft)[]) if (d[key] !== before[key]) now[key] = d[key];
        return now;
      });
      shown.current = t;
      setTask(t);
      setSubtasks(subs);
      setHistory(hist);
    } catch (e) {
      showError("The task could not be read", e);
    }
  };
  useEffect(() => {
    void load();
  }, [id, stamp]);

  // `saving`: the form itself was saved, so it shows the task as stored; other work keeps the
  // form's unsaved edits.
  const run = async (work: () => Promise<unknown>, context: string, saving = false) => {
    setBusy(true);
    try {
      await work();
      await load(!saving);
      onChanged();
    } catch (e) {
      showError(context, e);
    } finally {
      setBusy(false);
    }
  };

  if (!task) return <aside class="task-panel" data-testid="task-panel"><p class="meta">Loading…</p></aside>;
  const save = (ev: Event) => {
    ev.preventDefault();
    if (!draft.title.trim()) return showToast("A task needs a title.", "error");
    // Only what was changed here is sent: the task may have moved on the board (or elsewhere)
    // since the panel read it, and the rest of the form still shows it as it was then.
    const was = draftOf(task);
    const changed = (key: keyof TaskDraft) => draft[key] !== was[key];
    const patch: TaskPatch = {};
    if (changed("title")) patch.title = draft.title.trim();
    if (changed("description")) patch.description = draft.description;
    if (changed("assignee")) patch.assignee = draft.assignee.trim() || null;
    if (changed("dueDate")) patch.dueDate = draft.dueDate || null;
    if (changed("priority")) patch.priority = draft.priority;
    if (changed("status")) patch.status = draft.status;
    if (changed("tags")) patch.tags = draft.tags.split(",").map((t) => t.trim()).filter(Boolean);
    return run(() => call("task_update", { id, patch }), "The task was not saved", true);
  };
  const field = (key: keyof typeof draft) => ({
    value: draft[key], onInput: (e: Event) => setDraft({ ...draft, [key]: (e.target as HTMLInputElement).value }),
  });

  return (
    <aside class="task-panel" data-testid="task-panel" aria-label="Task">
      <div class="view-header">
        <h2>Task</h2>
        <Button small variant="ghost" onClick={onClose} aria-label="Close">✕</Button>
      </div>
      <form class="task-form" onSubmit={save}>
        <label>Title<input {...field("title")} data-testid="task-title-input" /></label>
        <label>Description<textarea rows={3} {...field("description")} /></label>
        <label>Assignee<input {...field("assignee")} /></label>
        <label>Due date<input type="date" {...field("dueDate")} /></label>
        {/* A due date kept in words (from an older summary) cannot show in the date field. */}
        {draft.dueDate && !/^\d{4}-\d{2}-\d{2}$/.test(draft.dueDate)
          ? <small class="hint" data-testid="task-due-words">Given as “{draft.dueDate}”: choose the date it means.</small> : null}
        <label>Priority
          <select {...field("priority")}>{PRIORITIES.map((p) => <option key={p} value={p}>{p}</option>)}</select>
        </label>
        <label>Status
          <select {...field("status")}>{STATUSES.map((s) => <option key={s.id} value={s.id}>{s.label}</option>)}</select>
        </label>
        <label>Tags (comma-separated)<input {...field("tags")} /></label>
        {task.sourceMeetingTitle ? <p class="meta">From meeting: {task.sourceMeetingTitle}</p> : null}
        <div class="toolbar">
          <Button type="submit" variant="primary" busy={busy}>Save</Button>
          <Button busy={busy} onClick={() => run(async () => {
            const path = await call("task_export_md", { id });
            if (path) showToast(`Exported to ${path}`);
          }, "The task was not exported")}>Export Markdown</Button>
          <Button variant="danger" busy={busy} onClick={() => run(async () => {
            await call("task_delete", { id });
            onClose();
          }, "The task was not deleted")}>Delete</Button>
        </div>
      </form>

      <h3>Reactions</h3>
      <div class="toolbar">
        {REACTIONS.map((r) => {
          const mine = task.myReactions.includes(r.kind);
          const n = task.reactions.find((x) => x.reaction === r.kind)?.count ?? 0;
          return (
            <Button key={r.kind} small variant={mine ? "primary" : "default"} aria-pressed={mine} title={r.kind}
              onClick={() => run(() => call("task_reaction_toggle", { taskId: id, kind: r.kind }), "The reaction was not changed")}>
              {r.label} {n || ""}
            </Button>
          );
        })}
      </div>

      <h3>Sub-tasks</h3>
      <ul class="task-subtasks">
        {subtasks.map((s) => (
          <li key={s.id}>
            <label>
              <input type="checkbox" checked={s.status === "done"} onChange={() => run(() => call("task_update", {
                id: s.id, patch: { status: s.status === "done" ? "pending" : "done" },
              }), "The sub-task was not changed")} /> {s.title}
            </label>
          </li>
        ))}
      </ul>
      <form class="toolbar" onSubmit={(e) => {
        e.preventDefault();
        const title = newSub.trim();
        if (!title) return;
        void run(async () => {
          await call("task_create", { input: { title, parentActionId: id } });
          setNewSub("");
        }, "The sub-task was not added");
      }}>
        <input placeholder="New sub-task" value={newSub} onInput={(e) => setNewSub((e.target as HTMLInputElement).value)} />
        <Button type="submit" small>Add</Button>
      </form>

      <h3>History</h3>
      <ul class="task-history" data-testid="task-history">
        {history.map((a) => (
          <li key={a.id} data-activity-type={a.activityType}>
            <span class="meta">{a.createdAt}</span> {a.actor ?? "Someone"} {(ACTIVITY_TEXT[a.activityType] ?? (() => "updated this"))(a)}
          </li>
        ))}
      </ul>
    </aside>
  );
}

export function TasksView() {
  const [boards, setBoards] = useState<TaskBoard[]>([]);
  const [boardId, setBoardId] = useState("board_all");
  const [tasks, setTasks] = useState<Task[] | null>(null);
  const [assignees, setAssignees] = useState<string[]>([]);
  const [meetings, setMeetings] = useState<{ meetingId: string; title: string | null }[]>([]);
  const [filter, setFilter] = useState({ search: "", assignee: "", priority: "", dueWindow: "", meetingId: "", includeDone: true });
  const [newTitle, setNewTitle] = useState("");
  const [openId, setOpenId] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);

  const board = boards.find((b) => b.id === boardId) ?? null;
  const columns = useMemo(() => boardColumns(board), [board]);

  const taskFilter = (): TaskFilter => ({
    includeDone: filter.includeDone, boardId,
    search: filter.search || undefined,
    assignees: filter.assignee ? [filter.assignee] : undefined,
    priorities: filter.priority ? [filter.priority] : undefined,
    dueWindow: filter.dueWindow || undefined,
    sourceMeetingIds: filter.meetingId ? [filter.meetingId] : undefined,
  });
  const loadTasks = async () => {
    try {
      setTasks(await call("task_list", { filter: taskFilter() }));
      setAssignees(await call("task_assignees_distinct", {}));
      setMeetings(await call("task_meetings_with_tasks", {}));
    } catch (e) {
      showError("The tasks could not be read", e);
      setTasks([]);
    }
  };
  useEffect(() => {
    call("task_board_list", {}).then(setBoards, (e) => showError("The boards could not be read", e));
  }, []);
  useEffect(() => {
    void loadTasks();
  }, [boardId, filter]);

  const byColumn = useMemo(() => {
    const map = new Map<string, Task[]>(columns.map((c) => [c.id, []]));
    for (const t of tasks ?? []) {
      const col = columnOf(t, columns);
      if (col) map.get(col)!.push(t);
    }
    for (const list of map.values()) list.sort((a, b) => a.sortOrder - b.sortOrder || a.createdAt.localeCompare(b.createdAt));
    return map;
  }, [tasks, columns]);

  const drop = async (column: Column, index: number, taskId: string) => {
    const list = (byColumn.get(column.id) ?? []).filter((t) => t.id !== taskId);
    let sort = dropSortOrder(list[index - 1]?.sortOrder, list[index]?.sortOrder);
    try {
      if (sort === null) {
        // Neighbours too close: renumber the status, then place between the new values.
        const renumbered = await call("task_resequence_column", { boardId, status: column.status });
        const order = new Map(renumbered.map((t) => [t.id, t.sortOrder]));
        sort = dropSortOrder(order.get(list[index - 1].id), order.get(list[index].id)) ?? 0;
      }
      const task = tasks?.find((t) => t.id === taskId);
      const newColumnId = column.custom ? column.id : task?.columnId ? "" : undefined;
      await call("task_move", { id: taskId, newStatus: column.status, newSortOrder: sort, ...(newColumnId !== undefined ? { newColumnId } : {}) });
      await loadTasks();
    } catch (e) {
      showError("The task was not moved", e);
    }
  };
  // The drop position among the column's other cards: before the first whose middle is below the pointer.
  const indexAt = (ev: DragEvent) => {
    const dragged = ev.dataTransfer?.getData("text/plain");
    const cards = [...(ev.currentTarget as HTMLElement).querySelectorAll<HTMLElement>("[data-testid=task-card]")]
      .filter((c) => c.dataset.taskId !== dragged);
    const i = cards.findIndex((c) => { const r = c.getBoundingClientRect(); return ev.clientY < r.top + r.height / 2; });
    return i < 0 ? cards.length : i;
  };

  const addTask = async (ev: Event) => {
    ev.preventDefault();
    const title = newTitle.trim();
    if (!title) return showToast("Give the task a title.", "error");
    const first = byColumn.get(columns[0].id) ?? [];
    try {
      const created = await call("task_create", { input: { title, status: columns[0].status, sortOrder: first.length ? first[first.length - 1].sortOrder + GAP : 0 } });
      if (columns[0].custom) await call("task_move", { id: created.id, newStatus: columns[0].status, newSortOrder: created.sortOrder, newColumnId: columns[0].id });
      setNewTitle("");
      await loadTasks();
    } catch (e) {
      showError("The task was not created", e);
    }
  };
  const newBoard = async () => {
    const name = prompt("Name of the new board");
    if (!name?.trim()) return;
    try {
      const b = await call("task_board_create", { name: name.trim() });
      setBoards([...boards, b]);
      setBoardId(b.id);
    } catch (e) {
      showError("The board was not created", e);
    }
  };
  const exportBoard = async () => {
    try {
      const path = await call("task_board_export_md", { id: boardId });
      if (path) showToast(`Exported to ${path}`);
    } catch (e) {
      showError("The board was not exported", e);
    }
  };
  const set = (key: keyof typeof filter) => (e: Event) => {
    const el = e.target as HTMLInputElement;
    setFilter({ ...filter, [key]: el.type === "checkbox" ? el.checked : el.value });
  };

  return (
    <section class="view tasks-view" data-testid="tasks-view">
      <div class="view-header">
        <h1>Tasks</h1>
        <select aria-label="Board" value={boardId} onChange={(e) => setBoardId((e.target as HTMLSelectElement).value)}>
          {boards.map((b) => <option key={b.id} value={b.id}>{b.name}</option>)}
        </select>
        <Button small onClick={newBoard}>New board</Button>
        <Button small onClick={exportBoard}>Export Markdown</Button>
      </div>
      <div class="toolbar">
        <input type="search" placeholder="Search tasks" aria-label="Search tasks" value={filter.search} onInput={set("search")} />
        <select aria-label="Assignee" value={filter.assignee} onChange={set("assignee")}>
          <option value="">Anyone</option>
          {assignees.map((a) => <option key={a} value={a}>{a}</option>)}
        </select>
        <select aria-label="Priority" value={filter.priority} onChange={set("priority")}>
          <option value="">Any priority</option>
          {PRIORITIES.map((p) => <option key={p} value={p}>{p}</option>)}
        </select>
        <select aria-label="Due" value={filter.dueWindow} onChange={set("dueWindow")}>
          {DUE_WINDOWS.map((d) => <option key={d.id} value={d.id}>{d.label}</option>)}
        </select>
        <select aria-label="Meeting" value={filter.meetingId} onChange={set("meetingId")}>
          <option value="">Any meeting</option>
          {meetings.map((m) => <option key={m.meetingId} value={m.meetingId}>{m.title ?? m.meetingId}</option>)}
        </select>
        <label><input type="checkbox" checked={filter.includeDone} onChange={set("includeDone")} /> Show done</label>
      </div>
      <form class="toolbar" onSubmit={addTask}>
        <input placeholder="New task" aria-label="New task" value={newTitle} onInput={(e) => setNewTitle((e.target as HTMLInputElement).value)} />
        <Button type="submit" variant="primary">Add task</Button>
      </form>
      {tasks && !tasks.length && !filter.search ? <EmptyState title="No tasks yet">Add one above, or record a meeting with action items.</EmptyState> : null}
      <div class="task-board">
        {columns.map((c) => (
          <div key={c.id} class={`task-column${dropTarget === c.id ? " drop-target" : ""}`} data-testid="task-column" data-column={c.id}
            onDragOver={(e) => { e.preventDefault(); setDropTarget(c.id); }}
            onDragLeave={() => setDropTarget(null)}
            onDrop={(e) => {
              e.preventDefault();
              setDropTarget(null);
              const id = e.dataTransfer?.getData("text/plain");
              if (id) void drop(c, indexAt(e), id);
            }}>
            <h2>{c.title} <span class="meta">{byColumn.get(c.id)?.length ?? 0}</span></h2>
            <ul class="task-list">
              {(byColumn.get(c.id) ?? []).map((t) => (
                <Card key={t.id} task={t} onOpen={() => setOpenId(t.id)}
                  onDragStart={(e) => { e.dataTransfer?.setData("text/plain", t.id); }} />
              ))}
            </ul>
          </div>
        ))}
      </div>
      {openId ? <TaskPanel key={openId} id={openId} stamp={taskStamp(tasks?.find((t) => t.id === openId))} onClose={() => setOpenId(null)} onChanged={() => void loadTasks()} /> : null}
    </section>
  );
}
