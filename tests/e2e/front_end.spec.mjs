// A user's way through the front end served by the real headless program: the token prompt,
// notes with rich-text cards (edited, reloaded, dragged, linked, reordered, deleted), crash
// recovery, search, settings that refuse a bad value, and meetings. A screenshot of each main
// view is kept in QUORLEN_E2E_OUT.
import { test, expect } from "./playwright.mjs";
import { servedApp, shot } from "./served_app.mjs";

// The last test checks the page errors of them all.
const { host, pageErrors, open: openApp } = servedApp({ errorsAtEnd: false });

const saved = (page) => expect(page.getByTestId("save-status")).toHaveAttribute("data-state", "saved", { timeout: 10_000 });
const cardNamed = (page, title) => page.getByTestId("card").filter({ has: page.getByTestId("card-title").getByText(title, { exact: true }) });

// Opens a card's editor, adds a line after its text, leaves the editor and waits for the save.
async function appendLine(page, card, text) {
  await card.getByTestId("card-body").click();
  // Keys go to the editor only once it is open (a slow machine opens it a moment after the click).
  await expect(card.getByTestId("card-editor")).toBeFocused();
  await page.keyboard.press("Control+End");
  await page.keyboard.press("Enter");
  await page.keyboard.type(text);
  await page.getByTestId("note-heading").click();
  await saved(page);
}

// Links the card whose link dialog is open to the target its button (a CSS selector) names, once
// the dialog's note search has answered (its list no longer changes under the pointer); the
// dialog closes when the link is made.
async function linkTo(page, button) {
  const dialog = page.getByTestId("link-dialog");
  await expect(dialog.getByRole("list", { name: "Notes" })).not.toHaveAttribute("aria-busy", "true");
  await dialog.locator(button).click();
  await expect(dialog).toBeHidden();
}

test("the token is asked once, in the same theme as the app", async ({ page }) => {
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${host.base}/`);
  await page.getByTestId("token-prompt").waitFor();
  const promptTheme = await page.evaluate(() => document.documentElement.dataset.theme);
  await shot(page, "token_prompt");
  await page.getByTestId("token-input").fill("not-the-token");
  await page.getByTestId("token-submit").click();
  await expect(page.getByTestId("token-prompt").getByRole("alert")).toHaveText("This token was not accepted.");
  await page.getByTestId("token-input").fill(host.token);
  await page.getByTestId("token-submit").click();
  await page.locator("nav.nav").waitFor();
  await page.waitForTimeout(300);
  expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(promptTheme);
  await page.reload();
  await page.locator("nav.nav").waitFor();
  await expect(page.getByTestId("token-prompt")).toHaveCount(0);
});

test("a card with a list and bold text is written, edited, kept over a reload, dragged, linked and deleted", async ({ page }) => {
  await openApp(page, "#/notes");
  await page.getByTestId("workspace-name").fill("E2E workspace");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await expect(page.getByTestId("workspace-list")).toContainText("E2E workspace");
  await page.getByTestId("note-title").fill("E2E note");
  await page.getByTestId("create-note").click();
  await expect(page.getByTestId("note-heading")).toHaveText("E2E note");
  await expect(page.getByTestId("cards-empty")).toBeVisible();

  await page.getByTestId("card-title-new").fill("Groceries");
  await page.getByTestId("add-card").click();
  const editor = page.getByTestId("card-editor");
  await expect(editor).toBeFocused();
  await page.keyboard.type("- milk");
  await page.keyboard.press("Enter");
  await page.keyboard.type("eggs");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Control+b");
  await page.keyboard.type("bold words");
  await page.getByTestId("note-heading").click();
  await saved(page);

  await page.reload();
  const card = cardNamed(page, "Groceries");
  await expect(card.locator("ul > li")).toHaveText(["milk", "eggs"]);
  await expect(card.locator("strong")).toHaveText("bold words");

  // Edit in place: the text is added after what is there.
  await appendLine(page, card, "Line two");
  await page.reload();
  // The new line follows what was there; the list is untouched.
  await expect(card.locator("ul > li")).toHaveText(["milk", "eggs"]);
  await expect(card.locator("strong")).toHaveText("bold words");
  await expect(card.getByTestId("card-body").locator("p").last()).toHaveText("Line two");

  // Drag by the head.
  // Where a card stands on the canvas, as its saved box puts it.
  const at = (c) => c.evaluate((el) => el.closest(".card-slot").style.transform.match(/-?[\d.]+/g).map(Number));
  const before = await at(card);
  const head = card.locator(".card-head");
  const h = await head.boundingBox();
  const grip = { x: h.x + 20, y: h.y + h.height / 2 };
  await page.mouse.move(grip.x, grip.y);
  await page.mouse.down();
  await page.mouse.move(grip.x + 100, grip.y + 60, { steps: 8 });
  await page.mouse.move(grip.x + 200, grip.y + 120, { steps: 8 });
  await page.mouse.up();
  await saved(page);
  await page.reload();
  expect(await at(cardNamed(page, "Groceries"))).toEqual([before[0] + 200, before[1] + 120]);

  // A second card, renamed from "Untitled card", linked from the first.
  await page.getByTestId("add-card").click();
  await expect(page.getByTestId("card-editor")).toBeFocused();
  await page.keyboard.type("Second card body");
  await page.getByTestId("note-heading").click();
  await saved(page);
  const untitled = cardNamed(page, "Untitled card");
  await untitled.getByRole("button", { name: "Rename card" }).click();
  await page.getByTestId("card-title-input").fill("Shops");
  await page.getByTestId("card-title-input").press("Enter");
  await expect(cardNamed(page, "Shops")).toHaveCount(1);
  const groceriesId = await cardNamed(page, "Groceries").getAttribute("data-element-id");
  const shopsId = await cardNamed(page, "Shops").getAttribute("data-element-id");
  await cardNamed(page, "Groceries").getByTestId("card-link").click();
  await linkTo(page, `button[data-element-id="${shopsId}"]`);
  expect((await host.invoke("nc_list_outgoing_links_for_elements", { elementIds: [groceriesId] })).map((l) => l.targetElementId))
    .toEqual([shopsId]);
  await expect(cardNamed(page, "Groceries").getByTestId("card-links")).toContainText("Shops");
  await expect(page.getByTestId("link-lines").locator("line")).toHaveCount(1);
  await page.reload();
  await expect(cardNamed(page, "Groceries").getByTestId("card-links")).toContainText("Shops");
  await shot(page, "note_canvas");

  // Delete the second card: it is gone, also after a reload, and so is the link to it.
  await cardNamed(page, "Shops").getByTestId("card-delete").click();
  await page.getByTestId("delete-card-dialog").getByTestId("confirm-delete").click();
  await expect(cardNamed(page, "Shops")).toHaveCount(0);
  await page.reload();
  await expect(page.getByTestId("card")).toHaveCount(1);
  await expect(cardNamed(page, "Groceries").getByTestId("card-links")).toHaveCount(0);
});

test("cards move between the columns of a page", async ({ page }) => {
  await openApp(page, "#/notes");
  await page.getByRole("link", { name: "E2E note" }).click();
  await page.getByTestId("add-card").click();
  await expect(page.getByTestId("card-editor")).toBeFocused();
  await page.keyboard.type("Column card");
  await page.getByTestId("note-heading").click();
  await saved(page);
  await page.getByTestId("note-layout").selectOption("page");
  await expect(page.getByTestId("page")).toBeVisible();
  await expect(page.getByTestId("page-column-0").getByTestId("card")).toHaveCount(2);
  const moving = cardNamed(page, "Untitled card");
  await moving.locator(".card-head").dragTo(page.getByTestId("page-column-1"));
  await expect(page.getByTestId("page-column-1").getByTestId("card")).toHaveCount(1);
  await page.reload();
  await expect(page.getByTestId("page-column-1")).toContainText("Column card");
  await expect(page.getByTestId("page-column-0")).toContainText("milk");
  await shot(page, "note_page");
  await page.getByTestId("note-layout").selectOption("canvas");
  await expect(page.getByTestId("canvas")).toBeVisible();
});

test("changes left in the recovery journal by a crash are replayed when the note opens", async ({ page }) => {
  const hits = await host.invoke("nc_search_notes_for_linking", { query: "E2E note", limit: 5 });
  const noteId = hits[0].id;
  const elements = await host.invoke("nc_load_note", { noteId });
  const element = elements.elements.find((e) => JSON.parse(e.payload).content?.content?.length && e.payload.includes("milk"));
  const content = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "Written before the crash" }] }] };
  const entry = (op, payload) => host.invoke("nc_append_recovery_entry", { key: noteId, opJson: JSON.stringify({ op, payload, timestamp: Date.now() }) });
  await entry("set_note_id", noteId);
  await entry("upsert_element", { id: element.id, noteId, type: "text", x: element.x, y: element.y, width: element.width, height: element.height, zIndex: element.zIndex, payload: JSON.stringify({ content, textAlign: "left" }) });
  await openApp(page, `#/notes/${noteId}`);
  await expect(page.getByTestId("toast-info")).toContainText("Recovered 2 unsaved changes");
  await expect(cardNamed(page, "Groceries").getByTestId("card-body")).toHaveText("Written before the crash");
  expect(await host.invoke("nc_list_recovery_journals")).toEqual([]);
  // The plain text follows the replayed document, so search finds it.
  await page.goto(`${host.base}/#/notes`);
  await page.getByTestId("note-search").fill("crash");
  await expect(page.getByTestId("search-results")).toContainText("E2E note");
  await shot(page, "notes");
});

test("a card far down a canvas shows its formatting once scrolled to, and is edited and moved without losing it", async ({ page }) => {
  const [workspace] = await host.invoke("list_workspaces", {});
  const note = await host.invoke("create_note", { input: { workspaceId: workspace.id, title: "Tall note", noteType: "canvas" } });
  const doc = (text) => JSON.stringify({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", marks: [{ type: "strong" }], text }] }] });
  const add = (title, y) => host.invoke("create_note_card", { input: { title, bodyJson: doc(`${title} words`), bodyText: `${title} words` },
    noteId: note.id, x: 24, y, width: 260, height: 180, zIndex: 0 });
  await add("Near", 24);
  await add("Far", 4000);
  await openApp(page, `#/notes/${note.id}`);
  await expect(cardNamed(page, "Near").locator("strong")).toHaveText("Near words");
  await page.getByTestId("canvas").evaluate((el) => { el.scrollTop = 3800; });
  const far = cardNamed(page, "Far");
  await expect(far.locator("strong")).toHaveText("Far words");

  await appendLine(page, far, "added");
  const h = await far.locator(".card-head").boundingBox();
  await page.mouse.move(h.x + 20, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(h.x + 120, h.y + h.height / 2, { steps: 8 });
  await page.mouse.up();
  await saved(page);

  await page.reload();
  await page.getByTestId("canvas").evaluate((el) => { el.scrollTop = 3800; });
  await expect(far.locator("strong")).toHaveText("Far words");
  await expect(far.getByTestId("card-body").locator("p").last()).toHaveText("added");
  const card = (await host.invoke("list_cards_on_note", { noteId: note.id })).find((c) => c.noteCard?.title === "Far");
  expect(card.box.x).toBeGreaterThan(100);
  expect(JSON.parse(card.noteCard.bodyJson).content[0].content[0]).toMatchObject({ text: "Far words", marks: [{ type: "bold" }] });
});

test("a card's link to another note names it by its latest title, also after a reload", async ({ page }) => {
  const [workspace] = await host.invoke("list_workspaces", {});
  const target = await host.invoke("create_note", { input: { workspaceId: workspace.id, title: "Menu", noteType: "canvas" } });
  const source = await host.invoke("create_note", { input: { workspaceId: workspace.id, title: "Kitchen", noteType: "canvas" } });
  await host.invoke("create_note_card", { input: { title: "Plan", bodyText: "" }, noteId: source.id, x: 24, y: 24, width: 260, height: 180, zIndex: 0 });
  await openApp(page, `#/notes/${source.id}`);
  const plan = cardNamed(page, "Plan");
  await plan.getByTestId("card-link").click();
  await page.getByTestId("link-dialog").getByLabel("Search notes").fill("Menu");
  await linkTo(page, `button[data-note-id="${target.id}"]`);
  await expect(plan.getByTestId("card-links")).toContainText("Menu");

  // Followed to the note, renamed there, and back: the link says the new title.
  await plan.getByTestId("card-links").getByRole("link", { name: "Menu" }).click();
  await expect(page.getByTestId("note-heading")).toHaveText("Menu");
  await page.getByRole("button", { name: "Rename", exact: true }).click();
  await page.getByTestId("note-title-input").fill("Dinner menu");
  await page.getByTestId("note-title-input").press("Enter");
  await expect(page.getByTestId("note-heading")).toHaveText("Dinner menu");
  await page.goBack();
  await expect(plan.getByTestId("card-links")).toContainText("Dinner menu");
  await page.reload();
  await expect(plan.getByTestId("card-links")).toContainText("Dinner menu");
  expect((await host.invoke("get_note", { id: target.id })).title).toBe("Dinner menu");

  // Once the note is deleted, the link no longer names it and leads to no editable note.
  await page.goto(`${host.base}/#/notes`);
  await page.getByRole("button", { name: "Delete Dinner menu" }).click();
  await page.getByTestId("delete-dialog").getByTestId("confirm-delete").click();
  await expect(page.getByTestId("note-list")).not.toContainText("Dinner menu");
  await page.goBack();
  await expect(plan.getByTestId("card-links")).toContainText("a note");
  await plan.getByTestId("card-links").getByRole("link", { name: "a note" }).click();
  await expect(page.getByTestId("note-missing")).toBeVisible();
  await expect(page.getByTestId("note-heading")).toHaveCount(0);
});

test("notes are renamed, moved under another note and deleted", async ({ page }) => {
  await openApp(page, "#/notes");
  await page.getByTestId("note-title").fill("Child note");
  await page.getByTestId("create-note").click();
  await page.getByTestId("note-heading").waitFor();
  await page.goto(`${host.base}/#/notes`);
  await page.getByRole("button", { name: "Move Child note" }).click();
  await page.getByTestId("move-dialog").getByRole("button", { name: "Move here" }).first().click();
  await expect(page.getByTestId("note-item").nth(1)).toContainText("Child note");
  await page.getByRole("button", { name: "Rename Child note" }).click();
  await page.getByTestId("rename-input").fill("Renamed child");
  await page.getByTestId("rename-save").click();
  await expect(page.getByTestId("note-list")).toContainText("Renamed child");
  await page.getByRole("button", { name: "Delete Renamed child" }).click();
  await page.getByTestId("delete-dialog").getByTestId("confirm-delete").click();
  await expect(page.getByTestId("note-list")).not.toContainText("Renamed child");
  await page.reload();
  await expect(page.getByTestId("note-list")).toContainText("E2E note");
  await expect(page.getByTestId("note-list")).not.toContainText("Renamed child");
});

test("settings refuse a blank port with a message and keep good values", async ({ page }) => {
  await openApp(page, "#/settings/obsidian");
  const port = page.locator("input[name=obsidianPort]");
  await expect(port).toHaveValue("27124");
  await port.fill("");
  await page.getByTestId("obsidian-save").click();
  await expect(page.getByTestId("obsidian-form").getByRole("alert")).toHaveText("Enter a port number between 1 and 65535.");
  await port.fill("70000");
  await page.getByTestId("obsidian-save").click();
  await expect(page.getByTestId("obsidian-form").getByRole("alert")).toHaveText("A port is a whole number between 1 and 65535.");
  expect((await host.invoke("get_settings")).obsidianPort).toBe(27124);
  await shot(page, "settings_obsidian");

  await page.getByTestId("section-general").click();
  await page.locator("select[name=theme]").selectOption("dark");
  await expect(page.getByTestId("field-theme")).toContainText("Saved.");
  await page.reload();
  await expect(page.locator("select[name=theme]")).toHaveValue("dark");
  expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
  await shot(page, "settings");
  await page.locator("select[name=theme]").selectOption("light");
  await expect(page.getByTestId("field-theme")).toContainText("Saved.");
});

test("a meeting is made in a note and opens; stored meetings show their summary", async ({ page }) => {
  await host.invoke("storage_save_meeting", { meeting: { id: "e2e-meeting", title: "Stored meeting", createdAt: Date.now(), duration: 60000, status: "completed", participants: [] } });
  await host.invoke("storage_save_summary", { summary: { meetingId: "e2e-meeting", tldr: "Short.", keyPoints: ["One point"],
    actionItems: [{ action: "Send the notes", owner: "Ana", dueDate: null }], decisions: [] } });
  await openApp(page, "#/meetings");
  await page.getByTestId("meeting-title").fill("Planning");
  await page.getByTestId("meeting-note").selectOption({ label: "in E2E note" });
  await page.getByTestId("create-meeting").click();
  await expect(page.getByTestId("meeting-view").locator("h1")).toHaveText("Planning");
  await expect(page.locator("[data-panel=transcript]")).toContainText("No transcript yet.");
  await shot(page, "meeting");
  await page.goto(`${host.base}/#/meetings`);
  await expect(page.getByTestId("meeting-list")).toContainText("Planning");
  await expect(page.getByTestId("meeting-list")).toContainText("Stored meeting");
  await shot(page, "meetings");
  await page.getByRole("link", { name: "Stored meeting" }).click();
  await expect(page.locator("[data-panel=summary] li")).toContainText(["One point", "Send the notes — Ana"]);
  await expect(page.getByRole("alert")).toHaveCount(0);
  // The meeting stands on its note as an element that leads back to it.
  await page.goto(`${host.base}/#/notes`);
  await page.getByRole("link", { name: "E2E note" }).click();
  await cardNamed(page, "Planning").getByRole("link", { name: "Open the meeting" }).click();
  await expect(page.getByTestId("meeting-view").locator("h1")).toHaveText("Planning");
  await page.goto(`${host.base}/#/meetings/no-such-meeting`);
  await expect(page.getByTestId("meeting-missing")).toBeVisible();
  await page.goto(`${host.base}/#/notes/no-such-note`);
  await expect(page.getByTestId("note-missing")).toBeVisible();
});

test("every main view fits a 420 px window and a 2560 px one", async ({ page }) => {
  await openApp(page, "#/notes");
  for (const width of [420, 2560]) {
    await page.setViewportSize({ width, height: 900 });
    for (const hash of ["#/meetings", "#/notes", "#/settings/general"]) {
      await page.goto(`${host.base}/${hash}`);
      await page.locator("main .view").waitFor();
      await page.waitForTimeout(200);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      expect(overflow, `${hash} at ${width} px`).toBeLessThanOrEqual(0);
      if (hash === "#/notes") await shot(page, `notes_${width}`);
    }
  }
});

test("the pages ran without script errors", async () => {
  expect(pageErrors).toEqual([]);
});
