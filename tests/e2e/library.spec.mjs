// The notes library through the real headless program: a folder with a note, a refused move
// into the folder's own subtree, the tree after a reload (in the workspace last worked in), a tag
// created twice listed once, and a file attached through the bridge opened with the desktop's
// handler (a stand-in that records what it was given).
import { test, expect } from "./playwright.mjs";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHeadless } from "./headless_host.mjs";

let host;
let stub;
let savedPath;
const pageErrors = [];

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  stub = mkdtempSync(join(tmpdir(), "quorlen-e2e-opener-"));
  mkdirSync(join(stub, "bin"));
  writeFileSync(join(stub, "bin", "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${join(stub, "opened.log")}'\n`);
  chmodSync(join(stub, "bin", "xdg-open"), 0o755);
  savedPath = process.env.PATH;
  process.env.PATH = `${join(stub, "bin")}:${savedPath}`;
  try {
    host = await startHeadless();
  } finally {
    process.env.PATH = savedPath;
  }
});

test.afterAll(async () => {
  await host?.stop();
  if (stub) rmSync(stub, { recursive: true, force: true });
  expect(pageErrors).toEqual([]);
});

async function openLibrary(page) {
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/library`);
  await page.getByTestId("library-view").waitFor();
}

const nodeNames = (page) => page.getByTestId("library-node").locator("[data-node-name]").evaluateAll((els) => els.map((e) => e.getAttribute("data-node-name")));

test("the tree refuses a move into a node's own subtree and survives a reload", async ({ page }) => {
  await openLibrary(page);
  await page.getByTestId("library-intro-done").click();
  await expect(page.getByTestId("library-intro")).toHaveCount(0);
  await page.getByTestId("library-workspace-name").fill("E2E library");
  await page.getByTestId("library-workspace-add").click();
  await expect(page.getByTestId("library-workspaces")).toContainText("E2E library");

  await page.getByTestId("library-node-name").fill("Projects");
  await page.getByTestId("library-node-kind").selectOption("0");
  await page.getByTestId("library-node-add").click();
  await expect.poll(() => nodeNames(page)).toEqual(["Projects"]);
  await page.getByTestId("library-node-name").fill("Plan");
  await page.getByTestId("library-node-kind").selectOption("1");
  await page.getByTestId("library-node-parent").selectOption({ label: "Inside Projects" });
  await page.getByTestId("library-node-add").click();
  await expect.poll(() => nodeNames(page)).toEqual(["Projects", "Plan"]);

  await page.getByLabel("Move Projects to…").click();
  await page.getByTestId("library-move-dialog").getByLabel("Move under Plan").click();
  await expect(page.getByTestId("move-error")).toContainText("A node cannot be moved under itself or one of its descendants");
  await page.getByTestId("library-move-dialog").getByRole("button", { name: "Cancel" }).click();

  await page.reload();
  await page.getByTestId("library-view").waitFor();
  await expect.poll(() => nodeNames(page)).toEqual(["Projects", "Plan"]);
  await expect(page.getByTestId("library-intro")).toHaveCount(0);
  const plan = page.getByTestId("library-node").filter({ has: page.locator('[data-node-name="Plan"]') });
  await expect(plan.locator("[data-node-name]")).toHaveAttribute("style", /padding-left: 16px/);

  // Work in a second workspace comes back to that workspace after a reload.
  await page.getByTestId("library-workspace-name").fill("E2E second");
  await page.getByTestId("library-workspace-add").click();
  await expect.poll(() => nodeNames(page)).toEqual([]);
  await page.getByTestId("library-node-name").fill("Drafts");
  await page.getByTestId("library-node-add").click();
  await expect.poll(() => nodeNames(page)).toEqual(["Drafts"]);
  await page.reload();
  await page.getByTestId("library-view").waitFor();
  await expect.poll(() => nodeNames(page)).toEqual(["Drafts"]);
  await page.getByTestId("library-workspaces").getByRole("button", { name: "E2E library" }).click();
  await expect.poll(() => nodeNames(page)).toEqual(["Projects", "Plan"]);
});

test("a tag created twice is listed once, and an attached file opens", async ({ page }) => {
  await openLibrary(page);
  await page.locator('[data-node-name="Plan"]').click();
  await page.getByTestId("library-card").waitFor();
  for (let i = 0; i < 2; i++) {
    await page.getByTestId("library-tag-name").fill("urgent");
    await page.getByTestId("library-tag-add").click();
    // The field empties once the tag is stored; typing before that would be wiped by it.
    await expect(page.getByTestId("library-tag-name")).toHaveValue("");
  }
  await expect(page.getByTestId("library-tag-definition")).toHaveCount(1);
  await page.getByLabel("Apply urgent").click();
  await expect(page.getByTestId("library-applied-tag")).toHaveText(["urgent✕"]);

  const workspaces = await host.invoke("nl_get_workspaces");
  const nodes = await host.invoke("nl_get_nodes", { workspaceId: workspaces[0].id });
  const plan = nodes.find((n) => n.name === "Plan");
  const source = join(stub, "brief.txt");
  writeFileSync(source, "the brief");
  const doc = await host.invoke("nl_attach_file", {
    workspaceId: plan.workspaceId, nodeId: plan.id, sourcePath: source, fileName: "brief.txt", fileSize: 9, mimeType: "text/plain",
  });
  await page.reload();
  await page.getByTestId("library-view").waitFor();
  await page.locator('[data-node-name="Plan"]').click();
  await expect(page.getByTestId("library-file")).toHaveCount(1);
  await page.getByLabel("Open brief.txt").click();
  const log = join(stub, "opened.log");
  await expect.poll(() => (existsSync(log) ? readFileSync(log, "utf8") : ""), { timeout: 10_000 }).toBe(`${doc.filePath}\n`);
  expect(readFileSync(doc.filePath, "utf8")).toBe("the brief");
});
