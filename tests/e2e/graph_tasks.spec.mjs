// The task board and the knowledge graph, served by the real headless program: a task dragged
// from "To Do" to "Done" stays there over a reload with its status change in the history; a
// meeting's action item shows on the board with the meeting's title, and one ticked in its meeting
// is done on the board; memory rows written into the database draw their nodes and link in the
// graph, with labels that do not cover each other.
import { test, expect } from "./playwright.mjs";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { servedApp, shot } from "./served_app.mjs";

const { host, open: openApp } = servedApp();
const column = (page, id) => page.locator(`[data-testid="task-column"][data-column="${id}"]`);

test("a task dragged to Done stays there with its status change in the history", async ({ page }) => {
  await openApp(page);
  await page.locator('nav.nav a[data-route="tasks"]').click();
  await page.getByTestId("tasks-view").waitFor();
  await page.getByLabel("New task").fill("Write the minutes");
  await page.getByRole("button", { name: "Add task" }).click();
  const card = page.getByTestId("task-card").filter({ hasText: "Write the minutes" });
  await expect(column(page, "pending").locator(card)).toHaveCount(1);

  await card.dragTo(column(page, "done"));
  await expect(column(page, "done").getByTestId("task-card").filter({ hasText: "Write the minutes" })).toHaveCount(1);

  await page.reload();
  await page.getByTestId("tasks-view").waitFor();
  const moved = column(page, "done").getByTestId("task-card").filter({ hasText: "Write the minutes" });
  await expect(moved).toHaveCount(1);
  await moved.click();
  const panel = page.getByTestId("task-panel");
  await expect(panel.getByTestId("task-history").locator('[data-activity-type="status_changed"]')).toHaveCount(1);
  await shot(page, "task_board");

  // Moved on the board while its panel is open, then renamed in the panel: both changes stay. The
  // window is wide enough for the card to be reached beside the panel.
  await page.setViewportSize({ width: 1600, height: 900 });
  await moved.dragTo(column(page, "in_progress"));
  await expect(column(page, "in_progress").getByTestId("task-card").filter({ hasText: "Write the minutes" })).toHaveCount(1);
  await expect(panel.getByLabel("Status")).toHaveValue("in_progress");
  await panel.getByTestId("task-title-input").fill("Write the minutes today");
  await panel.getByRole("button", { name: "Save" }).click();
  await expect(panel.getByTestId("task-history").locator('[data-activity-type="title_changed"]')).toHaveCount(1);
  await page.reload();
  await expect(column(page, "in_progress").getByTestId("task-card")).toHaveText([/Write the minutes today/]);
  await expect(page.getByTestId("task-card").filter({ hasText: "Write the minutes" })).toHaveCount(1);
});

test("a meeting's action item shows on the board with the meeting's title", async ({ page }) => {
  const ws = await host.invoke("create_workspace", { input: { name: "Meetings" } });
  const note = await host.invoke("create_note", { input: { workspaceId: ws.id, title: "Meeting note" } });
  const meeting = await host.invoke("create_meeting", { input: { title: "Quarterly planning" }, noteId: note.id, x: 0, y: 0, width: 320, height: 200, zIndex: 0 });
  const meetingId = meeting.id ?? meeting.meeting?.id;
  await host.invoke("create_action", { input: { meetingId, body: "Send the budget to finance" } });
  await openApp(page, "#/tasks");
  const card = page.getByTestId("task-card").filter({ hasText: "Send the budget to finance" });
  await expect(card).toHaveCount(1);
  await expect(card.getByTestId("task-meeting")).toHaveText("Quarterly planning");

  // An item of the meeting store shows on the board once the meeting has been opened; ticked in
  // the meeting, it is done on the board too, once, over a reload.
  await host.invoke("storage_save_meeting", { meeting: { id: meetingId, title: "Quarterly planning", createdAt: Date.now(), duration: 60000, status: "completed", participants: [] } });
  await host.invoke("db_save_action", { action: { id: "store-item", meetingId, text: "Book the offsite", owner: null, dueDate: null, priority: null, status: "open", source: "summary", createdAt: Date.now(), completedAt: null } });
  await page.goto(`${host.base}/#/meetings/${meetingId}`);
  await expect(page.getByTestId("meeting-action")).toContainText("Book the offsite");
  await expect.poll(async () => (await host.invoke("list_actions", { meetingId })).map((a) => a.body)).toContain("Book the offsite");
  await page.getByTestId("meeting-action").filter({ hasText: "Book the offsite" }).getByRole("checkbox").click();
  await expect(page.getByTestId("meeting-action").filter({ hasText: "Book the offsite" }).getByRole("checkbox")).toBeDisabled();
  await page.goto(`${host.base}/#/tasks`);
  await page.reload();
  const offsite = page.getByTestId("task-card").filter({ hasText: "Book the offsite" });
  await expect(offsite).toHaveCount(1);
  await expect(column(page, "done").locator(offsite)).toHaveCount(1);
  // Moved back to do on the board, it is open again in its meeting.
  await offsite.dragTo(column(page, "pending"));
  await expect(column(page, "pending").locator(offsite)).toHaveCount(1);
  await page.goto(`${host.base}/#/meetings/${meetingId}`);
  await expect(page.getByTestId("meeting-action").filter({ hasText: "Book the offsite" }).getByRole("checkbox")).not.toBeChecked();
});

test("memory rows in the database draw their nodes and link in the graph", async ({ page }) => {
  const db = [join(host.home, "home", ".local", "share", "com.quorlen.app", "quorlen.db")].find(existsSync);
  expect(db).toBeTruthy();
  // The sqlite3 program leaves foreign keys off, so chunks need no documents behind them.
  execFileSync("sqlite3", [db, `
    PRAGMA busy_timeout = 5000;
    INSERT INTO mem_interests (id, name, display_name, source) VALUES ('i1', 'work', 'Work', 'user_declared');
    INSERT INTO mem_tags (id, interest_id, name, display_name, weight, use_count, source) VALUES
      ('t1', 'i1', 'budget', 'Budget', 0.8, 5, 'user_declared'), ('t2', 'i1', 'hiring', 'Hiring', 0.4, 2, 'user_declared');
    INSERT INTO mem_clusters (id, name, display_name, description, source) VALUES ('k1', 'ops', 'Operations', 'ops', 'user_declared');
    INSERT INTO mem_tag_clusters (tag_id, cluster_id, source) VALUES ('t1', 'k1', 'user_manual'), ('t2', 'k1', 'user_manual');
    INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES ('c1', 't1', 0.9, 'ai_auto'), ('c1', 't2', 0.9, 'ai_auto');
  `]);
  await openApp(page, "#/graph");
  const canvas = page.getByTestId("graph-canvas");
  await expect(canvas).toHaveAttribute("data-node-count", "2");
  await expect(canvas).toHaveAttribute("data-link-count", "1");
  await expect(canvas.locator("canvas").first()).toBeVisible();
  await expect(page.getByTestId("graph-hull")).toHaveCount(1);
  await shot(page, "graph");
});

test("the graph's labels do not cover each other", async ({ page }) => {
  const db = [join(host.home, "home", ".local", "share", "com.quorlen.app", "quorlen.db")].find(existsSync);
  const topics = ["Quarterly budget planning", "Hiring for the platform team", "Customer onboarding review", "Release train retrospective",
    "Security audit follow-up", "Marketing launch checklist", "Design system migration", "Support backlog triage"];
  const names = [...topics, ...topics.map((t) => `${t} (second round)`), ...topics.slice(0, 4).map((t) => `${t} notes`)];
  const tags = names.map((n, i) => `('lt${i}', 'li', 'label-${i}', '${n}', 0.5, 1, 'user_declared')`).join(", ");
  // Passages shared by neighbours link most tags to the next two; the last four stay without links.
  const linked = names.length - 4;
  const links = names.slice(0, linked).flatMap((_, i) => [1, 2].filter((d) => i + d < linked)
    .map((d) => `('lc${i}-${d}', 'lt${i}', 0.9, 'ai_auto'), ('lc${i}-${d}', 'lt${i + d}', 0.9, 'ai_auto')`)).join(", ");
  execFileSync("sqlite3", [db, `
    PRAGMA busy_timeout = 5000;
    INSERT INTO mem_interests (id, name, display_name, source) VALUES ('li', 'labels', 'Labels', 'user_declared');
    INSERT INTO mem_tags (id, interest_id, name, display_name, weight, use_count, source) VALUES ${tags};
    INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES ${links};
  `]);
  await openApp(page, "#/graph");
  const canvas = page.getByTestId("graph-canvas");
  await expect.poll(async () => Number(await canvas.getAttribute("data-node-count"))).toBeGreaterThanOrEqual(names.length);
  const overlaps = await page.evaluate(() => {
    const cy = document.querySelector(".graph-cy")._cyreg.cy;
    const boxes = cy.nodes().map((n) => ({ id: n.data("label"), b: n.boundingBox({ includeNodes: false, includeEdges: false, includeLabels: true }) }))
      .filter((x) => x.b.w > 0);
    const out = [];
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i].b, c = boxes[j].b;
        if (a.x1 < c.x2 && c.x1 < a.x2 && a.y1 < c.y2 && c.y1 < a.y2) out.push(`${boxes[i].id} / ${boxes[j].id}`);
      }
    return { count: boxes.length, out };
  });
  expect(overlaps.count).toBeGreaterThanOrEqual(names.length);
  expect(overlaps.out).toEqual([]);
  await shot(page, "graph_labels");
});
