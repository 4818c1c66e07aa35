// Opens the front end served by the headless host in chromium: enters the bridge's token once,
// creates a note, sees it listed after a reload, changes a setting and sees it kept. Screenshots
// of the pages go into the build folder.
//   node headless_front_end.e2e.mjs <quorlen_desktop> <chromium> <build dir>
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const require = createRequire(join(process.cwd(), "package.json"));
const { chromium } = require("playwright-core");
const [program, browserPath, buildDir] = process.argv.slice(2);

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

let context;
try {
  const bridgeFile = join(env.XDG_DATA_HOME, "Quorlen", "bridge.json");
  for (let i = 0; i < 300 && !existsSync(bridgeFile); i++) await new Promise((r) => setTimeout(r, 100));
  const { url, token } = JSON.parse(readFileSync(bridgeFile, "utf8"));
  // A fresh profile for every run; Playwright drives it through its own pipe.
  context = await chromium.launchPersistentContext(join(home, "chromium"), {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const base = url.replace(/\/$/, "");
  const shot = async (name) => { if (buildDir) await page.screenshot({ path: join(buildDir, `e2e_${name}.png`) }); };

  await check("the page asks for the token once and keeps it for the session", async () => {
    await page.goto(`${base}/`);
    await page.waitForSelector("[data-testid=token-prompt]");
    await shot("token_prompt");
    await page.fill("[data-testid=token-input]", "not-the-token");
    await page.click("[data-testid=token-submit]");
    await page.waitForSelector("[data-testid=token-prompt] >> text=This token was not accepted.");
    await page.fill("[data-testid=token-input]", token);
    await page.click("[data-testid=token-submit]");
    await page.waitForSelector("nav.nav");
    await page.reload();
    await page.waitForSelector("nav.nav");
    assert.equal(await page.locator("[data-testid=token-prompt]").count(), 0);
  });

  await check("a new note is listed after a reload", async () => {
    await page.goto(`${base}/#notes`);
    await page.fill("[data-testid=note-title]", "E2E note");
    await page.click("[data-testid=create-note]");
    await page.waitForSelector("[data-testid=note-list] >> text=E2E note");
    await page.reload();
    await page.waitForSelector("[data-testid=note-list] >> text=E2E note", { timeout: 10000 });
    await shot("notes");
    await page.click("[data-testid=note-list] >> text=E2E note");
    await page.fill(".add-card input", "First card");
    await page.fill(".add-card textarea", "Card text");
    await page.click(".add-card button");
    await page.waitForSelector(".canvas .card >> text=Card text");
    await shot("note");
    await page.goto(`${base}/#note/no-such-note`);
    await page.waitForSelector("[data-testid=note-missing]");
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
    await shot("settings");
  });

  await check("the meeting pages open without an error, whatever this build can do", async () => {
    const meeting = { id: "e2e-meeting", title: "E2E meeting", createdAt: Date.now(), duration: 60000, status: "completed", participants: [] };
    const call = async (command, args) => {
      const res = await fetch(`${base}/invoke/${command}`, {
        method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body: JSON.stringify(args),
      });
      assert.equal(res.status, 200, await res.text());
    };
    await call("storage_save_meeting", { meeting });
    await call("storage_save_summary", { summary: { meetingId: meeting.id, tldr: "Short.", keyPoints: ["One point"],
      actionItems: [{ action: "Send the notes", owner: "Ana", dueDate: null }], decisions: [] } });
    await page.goto(`${base}/#meetings`);
    await page.waitForSelector("[data-testid=meeting-list] >> text=E2E meeting");
    await page.locator("form button:has-text('Start recording'), [data-testid=recording-unavailable]").first().waitFor();
    assert.equal(await page.locator("main .error").count(), 0);
    await shot("meetings");
    await page.click("text=E2E meeting");
    await page.waitForSelector("main h1 >> text=E2E meeting");
    await page.waitForSelector("[data-panel=chat] .chat-log");
    await page.waitForSelector("[data-panel=transcript] >> text=No transcript yet.");
    await page.waitForSelector("[data-panel=summary] li >> text=Send the notes — Ana");
    assert.equal(await page.locator("main .error").count(), 0, await page.locator("main .error").allTextContents().then(String));
    await shot("meeting");
    await page.goto(`${base}/#meeting/no-such-meeting`);
    await page.waitForSelector("[data-testid=meeting-missing]");
  });

  await check("the page ran without script errors", async () => assert.deepEqual(errors, []));
} catch (e) {
  failed++;
  console.log(`not ok - setup: ${e.stack ?? e}`);
} finally {
  await context?.close();
  host.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
