// The Models page against the real headless program: a copy of the program beside its own
// resources/, whose model catalogue points at a loopback file server. A model is downloaded,
// deleted, downloaded again slowly and cancelled to "Paused", resumed with a range request to
// "Downloaded", and deleted.
import { test, expect } from "./playwright.mjs";
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { startHeadless } from "./headless_host.mjs";

const SIZE = 3 * 1024 * 1024;
const body = Buffer.alloc(SIZE);
for (let i = 0; i < SIZE; i++) body[i] = (i * 31 + 7) & 0xff;
const digest = createHash("sha256").update(body).digest("hex");

let server;
let slow = false;
const ranges = [];
// The file's version: a resume continues only while the server still names the same one.
const ETAG = '"model-v1"';
let host;
let folder;

function serve(req, res) {
  const range = req.headers.range;
  ranges.push(range ?? null);
  let start = 0;
  if (range) {
    start = Number(/^bytes=(\d+)-$/.exec(range)?.[1] ?? 0);
    res.writeHead(206, { "Content-Type": "application/octet-stream", "Content-Length": SIZE - start, "Content-Range": `bytes ${start}-${SIZE - 1}/${SIZE}`, ETag: ETAG });
  } else {
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": SIZE, ETag: ETAG });
  }
  let at = start;
  const step = 64 * 1024;
  const pump = () => {
    if (at >= SIZE || res.destroyed) return res.end();
    const next = Math.min(SIZE, at + step);
    const ok = res.write(body.subarray(at, next));
    at = next;
    if (slow) setTimeout(pump, 150);
    else if (ok) setImmediate(pump);
    else res.once("drain", pump);
  };
  pump();
}

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  server = createServer(serve);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${server.address().port}/models/e2e-model.gguf`;

  const original = process.env.QUORLEN_DESKTOP;
  folder = mkdtempSync(join(tmpdir(), "quorlen-e2e-models-"));
  mkdirSync(join(folder, "resources"));
  copyFileSync(original, join(folder, "quorlen_desktop"));
  const cloud = join(dirname(original), "resources", "cloud_providers.json");
  if (existsSync(cloud)) copyFileSync(cloud, join(folder, "resources", "cloud_providers.json"));
  const entry = {
    id: "e2e-model", tier: "standard", family: "gemma-4", displayName: "E2E Model Q4", plainLabel: "Test model",
    plainTagline: "Served from a loopback file server", fileUrl: url, fileSha256: digest, fileSizeBytes: SIZE, contextWindow: 4096,
    hardware: { minRamGb: 1, recommendedRamGb: 2, requiresGpu: false }, performance: { estimatedTokPerSecCpu: 10 },
    capabilities: { tagging: true, summarization: true, qna: true, memoryRetrieval: true, noteExpansion: true },
    hiddenFromNewUsers: false, releaseDate: "2026", licenseUrl: "https://example.invalid/licence",
  };
  writeFileSync(join(folder, "resources", "local_models.json"), JSON.stringify({ schemaVersion: 1, generatedAt: "e2e", models: [entry] }));
  process.env.QUORLEN_DESKTOP = join(folder, "quorlen_desktop");
  try {
    host = await startHeadless();
  } finally {
    process.env.QUORLEN_DESKTOP = original;
  }
});

test.afterAll(async () => {
  await host?.stop();
  server?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test("a model is downloaded, cancelled, resumed and deleted", async ({ page }) => {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/models`);
  const row = page.getByTestId("model-row").filter({ hasText: "Test model" });
  const status = row.getByTestId("model-status");
  await expect(status).toHaveText("Not downloaded");
  await expect(row).toContainText("needs 1 GB RAM");
  await expect(page.getByTestId("llm-available")).toBeVisible();

  await row.getByTestId("model-download").click();
  await expect(status).toHaveText("Downloaded", { timeout: 30_000 });
  await row.getByTestId("model-delete").click();
  await expect(status).toHaveText("Not downloaded", { timeout: 10_000 });

  slow = true;
  await row.getByTestId("model-download").click();
  await expect(row.getByTestId("model-progress")).toBeVisible({ timeout: 10_000 });
  await expect(row.getByTestId("model-progress")).toContainText("MB/s", { timeout: 10_000 });
  await row.getByTestId("model-cancel").click();
  await expect(status).toHaveText("Paused", { timeout: 10_000 });

  slow = false;
  ranges.length = 0;
  await row.getByTestId("model-resume").click();
  await expect(status).toHaveText("Downloaded", { timeout: 30_000 });
  expect(ranges[0]).toMatch(/^bytes=\d+-$/);
  expect(Number(/\d+/.exec(ranges[0])[0])).toBeGreaterThan(0);

  await row.getByTestId("model-delete").click();
  await expect(status).toHaveText("Not downloaded", { timeout: 10_000 });
  const listed = await host.invoke("llm_list_local_models");
  expect(listed[0].state.downloadStatus).toBe("not_downloaded");
  expect(errors).toEqual([]);
});
