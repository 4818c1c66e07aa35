// The memory profile against the real headless program: a profile, an interest, a tag and a
// cluster are added and the tag assigned, and they are all there after a reload; a refused bound
// shows its message; the vocabulary is exported to a file, the memory cleared, and the file
// imported back.
import { test, expect } from "./playwright.mjs";
import { startHeadless } from "./headless_host.mjs";

let host;

test.beforeAll(async () => {
  host = await startHeadless();
});

test.afterAll(async () => {
  await host?.stop();
});

test("the vocabulary is built, bounded, exported, cleared and imported back", async ({ page }) => {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/profile`);
  await expect(page.getByRole("heading", { name: "Memory profile" })).toBeVisible();
  await expect(page.getByTestId("interests-empty")).toBeVisible();

  await page.getByTestId("profile-identity").fill("Product engineer");
  await page.getByTestId("profile-save").click();
  await expect(page.getByTestId("profile-card")).toContainText("Set up: manual");

  const interestForm = page.getByTestId("interest-add");
  await interestForm.getByLabel("Interest name").fill("Deep Work");
  await interestForm.getByLabel("Interest description").fill("Long stretches of focus");
  await interestForm.getByRole("button", { name: "Add interest" }).click();
  await expect(page.getByTestId("interest-row")).toHaveCount(1);

  const tagForm = page.getByTestId("tag-add");
  await tagForm.getByLabel("Tag name").fill("Focus Blocks");
  await tagForm.getByRole("button", { name: "Add tag" }).click();
  await expect(page.getByTestId("tag-row")).toHaveCount(1);

  const clusterForm = page.getByTestId("cluster-add");
  await clusterForm.getByLabel("Cluster name").fill("Attention");
  await clusterForm.getByRole("button", { name: "Add cluster" }).click();
  const cluster = page.getByTestId("cluster-row");
  await expect(cluster).toHaveCount(1);
  await cluster.getByTestId("assign-tag").selectOption({ label: "Focus Blocks" });
  await cluster.getByTestId("assign-submit").click();
  await expect(cluster.getByTestId("cluster-member")).toHaveAttribute("data-name", "focus_blocks");

  await page.reload();
  await expect(page.getByTestId("interest-row")).toHaveAttribute("data-name", "deep_work");
  await expect(page.getByTestId("tag-row")).toHaveAttribute("data-name", "focus_blocks");
  await expect(page.getByTestId("cluster-row").getByTestId("cluster-member")).toHaveCount(1);

  await page.getByTestId("bound-maxInterests").fill("0");
  await page.getByTestId("bounds-save").click();
  await expect(page.getByTestId("bounds-error")).toHaveText("max_interests must be between 3 and 100, got 0");

  const downloading = page.waitForEvent("download");
  await page.getByTestId("memory-export").click();
  const download = await downloading;
  const file = await download.path();
  expect(download.suggestedFilename()).toBe("memory-profile.json");

  await page.getByTestId("memory-clear").click();
  await page.getByTestId("clear-yes").click();
  await expect(page.getByTestId("interests-empty")).toBeVisible();
  await expect(page.getByTestId("tags-empty")).toBeVisible();
  await expect(page.getByTestId("clusters-empty")).toBeVisible();

  await page.getByTestId("memory-import").setInputFiles(file);
  await expect(page.getByTestId("interest-row")).toHaveAttribute("data-name", "deep_work");
  await expect(page.getByTestId("tag-row")).toHaveAttribute("data-name", "focus_blocks");
  await expect(page.getByTestId("cluster-row").getByTestId("cluster-member")).toHaveCount(1);
  await expect(page.getByTestId("profile-identity")).toHaveValue("Product engineer");

  // A second import over the present profile asks first.
  await page.getByTestId("memory-import").setInputFiles(file);
  await expect(page.getByTestId("import-confirm")).toBeVisible();
  await page.getByTestId("import-overwrite").click();
  await expect(page.getByTestId("interest-row")).toHaveCount(1);
  expect(errors).toEqual([]);
});
