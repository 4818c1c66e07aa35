// The window at a desktop width (1280 px) and a narrow one (420 px), served by the real headless
// program: error toasts show a cause once and leave with their view; the navigation fits (a menu
// at 420 px that reaches Settings); the Tasks heading stays on one line and the board's columns
// stack; a stored report opens again rendered from its Markdown.
import { test, expect } from "./playwright.mjs";
import { servedApp, shot } from "./served_app.mjs";

const { host, open } = servedApp({
  afterStart: (host) => host.invoke("db_save_report", {
    report: {
      id: "r-e2e", title: "Weekly review", reportType: "comprehensive", meetingIds: [], createdAt: Date.now(), summary: "Where the week went",
      content: "## Decisions\n\n- Ship the **beta** on Friday\n- Hire a designer\n\n| Owner | Task |\n|---|---|\n| Ana | Budget |\n\n<script>window.__injected = true</script>",
    },
  }),
});

async function openApp(page, width, hash = "") {
  await page.setViewportSize({ width, height: 800 });
  await open(page, hash, { nav: "attached" });
}

for (const width of [1280, 420]) {
  test(`at ${width} px an error toast shows its cause once and leaves with the view`, async ({ page }) => {
    await openApp(page, width, "#/tasks");
    await page.getByTestId("tasks-view").waitFor();
    const add = page.getByRole("button", { name: "Add task" });
    await add.click();
    await add.click();
    const toast = page.getByTestId("toast-error");
    await expect(toast).toHaveCount(1);
    await expect(toast).toContainText("Give the task a title.");
    await expect(toast.getByTestId("toast-count")).toHaveText(" (×2)");
    const box = await toast.boundingBox();
    expect(box.width).toBeLessThanOrEqual(width);
    expect(box.height).toBeLessThan(800 / 4);
    await shot(page, `toast_${width}`);
    await page.evaluate(() => { location.hash = "#/graph"; });
    await page.getByTestId("graph-view").waitFor();
    await expect(page.getByTestId("toast-error")).toHaveCount(0);
  });

  test(`at ${width} px the Tasks heading stays on one line and every column is in reach`, async ({ page }) => {
    await openApp(page, width, "#/tasks");
    const heading = page.getByRole("heading", { level: 1, name: "Tasks" });
    await heading.waitFor();
    const h = await heading.boundingBox();
    expect(h.height).toBeLessThan(40);
    const columns = page.getByTestId("task-column");
    await expect(columns).toHaveCount(4);
    const boxes = await columns.evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    if (width === 420) {
      // Stacked: one above the other, each inside the window's width.
      for (const b of boxes) expect(b.right).toBeLessThanOrEqual(420);
      for (let i = 1; i < boxes.length; i++) expect(boxes[i].top).toBeGreaterThan(boxes[i - 1].top);
    } else {
      for (let i = 1; i < boxes.length; i++) expect(boxes[i].top).toBe(boxes[0].top);
    }
    await shot(page, `tasks_${width}`);
  });

  test(`at ${width} px a past report opens again, rendered, and can be copied`, async ({ page, context }) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.base });
    await openApp(page, width, "#/meetings");
    await page.getByTestId("past-report-open").filter({ hasText: "Weekly review" }).click();
    const report = page.getByTestId("report-result");
    await expect(report.locator("h4")).toHaveText("Decisions");
    await expect(report.locator("strong")).toHaveText("beta");
    await expect(report.locator("td").first()).toHaveText("Ana");
    await expect(report).not.toContainText("**");
    await expect(report).toContainText("<script>");
    expect(await page.evaluate(() => window.__injected)).toBeUndefined();
    await report.getByTestId("report-copy").click();
    await expect(page.getByTestId("toast-info")).toContainText("Copied the report.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain("Ship the **beta** on Friday");
    await report.scrollIntoViewIfNeeded();
    await shot(page, `report_${width}`);
  });
}

test("at 420 px the navigation is a menu that reaches Settings", async ({ page }) => {
  await openApp(page, 420);
  const nav = page.locator("nav.nav");
  await expect(nav).toBeHidden();
  await page.getByTestId("menu-button").click();
  const settings = nav.locator('a[data-route="settings"]');
  await expect(settings).toBeVisible();
  const box = await settings.boundingBox();
  expect(box.x + box.width).toBeLessThanOrEqual(420);
  expect(box.y + box.height).toBeLessThanOrEqual(800);
  await shot(page, "menu_420");
  await settings.click();
  await page.getByTestId("settings-view").waitFor();
  await expect(nav).toBeHidden();
});

test("at 1280 px the navigation shows every view without a menu", async ({ page }) => {
  await openApp(page, 1280);
  await expect(page.getByTestId("menu-button")).toBeHidden();
  await expect(page.locator('nav.nav a[data-route="settings"]')).toBeVisible();
});
