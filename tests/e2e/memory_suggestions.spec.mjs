// Memory suggestions through the real headless program: a card is ingested through the commands,
// the adaptive pass runs from the Memory view on the llama.cpp stand-in (which proposes one tag),
// the pending badge shows it, and approving it adds the tag and lowers the badge.
import { test, expect } from "./playwright.mjs";
import { startHeadless } from "./headless_host.mjs";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const proposal = {
  suggestions: [{ kind: "add_tag", data: { name: "budgeting", display_name: "Budgeting", description: "Money plans" }, rationale: "Budget talk recurs" }],
};

let host;
let scratch;
let script;
const pageErrors = [];

test.beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "quorlen-e2e-llama-"));
  // The stand-in's answer is written only when the view asks for a pass: the pass the program
  // runs on its own at start may come after the model is in place on a busy machine, and without
  // its script the stand-in answers nothing, so that pass proposes nothing.
  script = join(scratch, "script.txt");
  host = await startHeadless({ env: { LLAMA_STANDIN_SCRIPT: script } });
  // The stand-in program and a built-in model file where the program looks for them.
  const native = join(host.home, "home", "Hesmara", "native");
  mkdirSync(join(native, "llm", "bin"), { recursive: true });
  copyFileSync(join(here, "..", "fixtures", "llama", "llama-completion"), join(native, "llm", "bin", "llama-completion"));
  mkdirSync(join(native, "models"), { recursive: true });
  writeFileSync(join(native, "models", "phi3-mini.gguf"), "GGUF stand-in");

  const workspace = await host.invoke("create_workspace", { input: { name: "Suggestions" } });
  const note = await host.invoke("create_note", { input: { workspaceId: workspace.id, title: "Plans" } });
  const body = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "Budget review on Thursday." }] }] };
  await host.invoke("create_note_card", {
    input: { title: "Budget", bodyJson: JSON.stringify(body) }, noteId: note.id, x: 0, y: 0, width: 200, height: 120, zIndex: 1,
  });
  const [element] = await host.invoke("list_elements_on_note", { noteId: note.id });
  await host.invoke("mem_ingest_element", { elementId: element.id });
});

test.afterAll(async () => {
  await host?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
  expect(pageErrors).toEqual([]);
});

test("a proposed tag waits with a badge and approving it lowers the badge", async ({ page }) => {
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/memory`);
  const section = page.getByTestId("memory-suggestions");
  await expect(section.getByTestId("suggestions-badge")).toHaveText("0");
  await expect(section.getByTestId("suggestions-empty")).toBeVisible();

  writeFileSync(script, JSON.stringify(proposal) + "\n");
  await section.getByTestId("suggestions-run-now").click();
  await expect(section.getByTestId("suggestions-run-result")).toHaveText("1 new suggestion.", { timeout: 60_000 });
  await expect(section.getByTestId("suggestions-badge")).toHaveText("1");
  const item = section.getByTestId("suggestion");
  await expect(item.getByTestId("suggestion-summary")).toHaveText("Add tag “Budgeting” — Money plans");
  await expect(item).toContainText("Budget talk recurs");

  await item.getByTestId("suggestion-approve").click();
  await expect(section.getByTestId("suggestions-badge")).toHaveText("0");
  await expect(section.getByTestId("suggestions-empty")).toBeVisible();
  const tags = await host.invoke("mem_tags_list", {});
  expect(tags.map((t) => t.displayName)).toEqual(["Budgeting"]);
  expect(await host.invoke("mem_suggestions_list", { status: "approved" })).toHaveLength(1);

  // After a reload the badge still counts nothing pending.
  await page.reload();
  await expect(page.getByTestId("memory-suggestions").getByTestId("suggestions-badge")).toHaveText("0");
});
