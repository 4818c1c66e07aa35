// Memory ingestion through the real headless program: a new card is ingested and counted as one
// untagged element of its note, and leaving it out of the memory survives a reload.
import { test, expect } from "./playwright.mjs";
import { servedApp } from "./served_app.mjs";

const { host, open: openApp } = servedApp();

test("a new card is one untagged element, and leaving it out of the memory is kept", async ({ page }) => {
  await openApp(page, "#/notes");
  await page.getByTestId("workspace-name").fill("Memory workspace");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.getByTestId("note-title").fill("Memory note");
  await page.getByTestId("create-note").click();
  await expect(page.getByTestId("note-heading")).toHaveText("Memory note");

  const panel = page.getByTestId("memory-panel");
  await expect(panel.getByTestId("memory-status")).toHaveAttribute("data-state", "red");
  await expect(panel.getByTestId("memory-counts")).toHaveText("0 elements: 0 tagged, 0 untagged");

  await page.getByTestId("card-title-new").fill("Budget");
  await page.getByTestId("add-card").click();
  await expect(page.getByTestId("card-editor")).toBeFocused();
  await page.keyboard.type("The quarterly budget review moves to Thursday.");
  await page.getByTestId("note-heading").click();
  await expect(page.getByTestId("save-status")).toHaveAttribute("data-state", "saved", { timeout: 10_000 });
  await expect(panel.getByTestId("memory-counts")).toHaveText("1 element: 0 tagged, 1 untagged", { timeout: 15_000 });

  const card = page.getByTestId("card");
  await card.getByTestId("card-exclude").click();
  await expect(card.getByTestId("card-memory")).toHaveAttribute("data-excluded", "true");
  await expect(panel.getByTestId("memory-counts")).toHaveText("0 elements: 0 tagged, 0 untagged");

  await page.reload();
  await expect(page.getByTestId("note-heading")).toHaveText("Memory note");
  await expect(page.getByTestId("card").getByTestId("card-exclude")).toBeChecked();
  await expect(page.getByTestId("memory-panel").getByTestId("memory-counts")).toHaveText("0 elements: 0 tagged, 0 untagged");
  const elementId = await page.getByTestId("card").getAttribute("data-element-id");
  expect(await host.invoke("mem_chunk_tags_for_element", { elementId })).toEqual([]);
});
