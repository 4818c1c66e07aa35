// Opens the front end served by the headless host in chromium: creates a note, sees it listed
// after a reload, changes a setting and sees it kept.
//   node headless_front_end.e2e.mjs <quorlen_desktop> <chromium> <build dir>
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const require = createRequire(join(process.cwd(), "package.json"));
const { chromium } = require("playwright-core");
const [program, browserPath] = process.argv.slice(2);

const home = mkdtempSync(join(tmpdir(), "quorlen-e2e-"));
const env = { ...process.env, HOME: join(home, "home"), XDG_DATA_HOME: join(home, "home", ".local", "share") };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const host = spawn(program, ["--headless"], { env, stdio: ["ignore", "inherit", "inherit"] });

let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}: ${e.stack ?? e}`);
  }
}

let browser;
try {
  const bridgeFile = join(env.XDG_DATA_HOME, "Quorlen", "bridge.json");
  for (let i = 0; i < 300 && !existsSync(bridgeFile); i++) await new Promise((r) => setTimeout(r, 100));
  const { url, token } = JSON.parse(readFileSync(bridgeFile, "utf8"));
  browser = await chromium.launch({
    executablePath: browserPath,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--user-data-dir=${join(home, "chromium")}`],
  });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const base = url.replace(/\/$/, "");
  await page.goto(`${base}/#token=${encodeURIComponent(token)}`);
  await page.waitForSelector("[data-testid=titlebar]");

  await check("a new note is listed after a reload", async () => {
    await page.goto(`${base}/#notes`);
    await page.fill("[data-testid=note-title]", "E2E note");
    await page.click("[data-testid=create-note]");
    await page.waitForSelector("[data-testid=note-list] >> text=E2E note");
    await page.reload();
    await page.waitForSelector("[data-testid=note-list] >> text=E2E note", { timeout: 10000 });
  });

  await check("a changed setting is kept", async () => {
    await page.goto(`${base}/#settings`);
    const box = page.locator("input[name=autoSummarise]");
    await box.waitFor();
    const before = await box.isChecked();
    await box.click();
    await page.waitForSelector("[data-testid=settings-status] >> text=Saved");
    await page.reload();
    await page.locator("input[name=autoSummarise]").waitFor();
    assert.equal(await page.locator("input[name=autoSummarise]").isChecked(), !before);
  });

  await check("the page ran without script errors", async () => assert.deepEqual(errors, []));
} catch (e) {
  failed++;
  console.log(`not ok - setup: ${e.stack ?? e}`);
} finally {
  await browser?.close();
  host.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
