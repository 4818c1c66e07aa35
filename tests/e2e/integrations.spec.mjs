// The integrations page and the note canvas's layout picker, served by the real headless program:
// an integration is switched on and off (and stays so over a reload); a built-in layout is
// duplicated, exported to a file and imported back.
import { test, expect } from "./playwright.mjs";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { servedApp, shot } from "./served_app.mjs";

const { host, open: openApp } = servedApp();

test("an integration is enabled and disabled from its card", async ({ page }) => {
  await openApp(page);
  await page.locator('nav.nav a[data-route="integrations"]').click();
  const card = page.locator('[data-testid="integration-card"][data-id="task-board"]');
  await expect(card).toBeVisible();
  await expect(page.locator('[data-testid="integration-card"][data-id="mail-digest"]').getByTestId("integration-notify")).toBeVisible();
  const toggle = card.getByRole("switch");
  await expect(toggle).not.toBeChecked();
  await toggle.click();
  await expect(card).toHaveAttribute("data-enabled", "true");
  await shot(page, "integrations");
  expect((await host.invoke("integration_get_status", { id: "task-board" })).enabled).toBe(true);

  await page.reload();
  await page.locator("nav.nav").waitFor();
  await expect(card.getByRole("switch")).toBeChecked();
  await card.getByRole("switch").click();
  await expect(card).toHaveAttribute("data-enabled", "false");
  expect((await host.invoke("integration_get_status", { id: "task-board" })).enabled).toBe(false);
});

test("a built-in layout is duplicated, exported and imported back", async ({ page }) => {
  const ws = await host.invoke("create_workspace", { input: { name: "Layouts" } });
  const note = await host.invoke("create_note", { input: { workspaceId: ws.id, title: "Layout note" } });
  await openApp(page, `#/notes/${note.id}`);
  await page.getByTestId("note-view").waitFor();
  await page.getByTestId("card-title-new").fill("First card");
  await page.getByTestId("add-card").click();

  await page.getByTestId("open-layouts").click();
  const picker = page.getByTestId("layout-picker");
  const rows = picker.getByTestId("layout-row");
  await expect(rows.first()).toHaveAttribute("data-kind", "preset");
  const tidy = picker.locator('[data-testid="layout-row"][data-kind="preset"][data-name="Tidy Grid"]');
  await expect(tidy.getByTestId("layout-delete")).toHaveCount(0);
  await tidy.getByTestId("layout-duplicate").click();
  const copy = picker.locator('[data-testid="layout-row"][data-name="Tidy Grid (copy)"]');
  await expect(copy).toHaveAttribute("data-kind", "user");
  await expect(copy.getByTestId("layout-delete")).toBeVisible();
  await shot(page, "layout_picker");

  const [download] = await Promise.all([page.waitForEvent("download"), copy.getByTestId("layout-export").click()]);
  expect(download.suggestedFilename()).toBe("tidy-grid-copy.quorlen-layout.json");
  const text = readFileSync(await download.path(), "utf8");
  expect(JSON.parse(text).name).toBe("Tidy Grid");
  expect(text.startsWith('{\n  "canvasPadding": 48,')).toBe(true);

  const userRowsBefore = await picker.locator('[data-testid="layout-row"][data-kind="user"]').count();
  await picker.getByTestId("layout-import-file").setInputFiles({ name: "tidy-grid-copy.quorlen-layout.json", mimeType: "application/json", buffer: Buffer.from(text) });
  await expect(picker.locator('[data-testid="layout-row"][data-kind="user"]')).toHaveCount(userRowsBefore + 1);
  await expect(picker.locator('[data-testid="layout-row"][data-kind="user"][data-name="Tidy Grid"]')).toHaveCount(1);

  // A file that is not a layout stores nothing and says why.
  await picker.getByTestId("layout-import-file").setInputFiles({ name: "bad.json", mimeType: "application/json", buffer: Buffer.from("{}") });
  await expect(page.getByText(/Invalid layout file: missing field `id`/)).toBeVisible();
  await expect(picker.locator('[data-testid="layout-row"][data-kind="user"]')).toHaveCount(userRowsBefore + 1);

  await copy.getByTestId("layout-apply").click();
  await expect(page.getByText("Applied “Tidy Grid (copy)”.")).toBeVisible();
});
