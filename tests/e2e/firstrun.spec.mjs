// A new user's first run against a loopback Ollama server (after which a meeting's summary is
// written by the model chosen there), then the look: a theme of their own changes the page's
// colours, and an uploaded font is used by its preview.
import { test, expect } from "./playwright.mjs";
import { createServer } from "node:http";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { startHeadless } from "./headless_host.mjs";

const out = process.env.QUORLEN_E2E_OUT || join(tmpdir(), "quorlen-e2e");
const FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
let host;
let ollama;
const ollamaRequests = [];
const ollamaChats = [];

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  ollama = createServer((req, res) => {
    ollamaRequests.push(req.url);
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      if (req.method === "GET" && req.url === "/api/tags") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ models: [{ name: "llama3.2:1b" }, { name: "qwen2.5:0.5b" }] }));
      } else if (req.method === "POST" && req.url === "/api/chat") {
        ollamaChats.push(JSON.parse(body));
        const content = JSON.stringify({ tldr: "Ollama wrote this summary", keyPoints: ["Launch in May"], actionItems: [], decisions: [] });
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ model: "qwen2.5:0.5b", message: { role: "assistant", content }, done: true, done_reason: "stop", prompt_eval_count: 30, eval_count: 9 }));
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  await new Promise((r) => ollama.listen(0, "127.0.0.1", r));
  host = await startHeadless({ fresh: true, env: { QUORLEN_HEADLESS_OPEN_FILE: FONT } });
});

test.afterAll(async () => {
  await host?.stop();
  await new Promise((r) => (ollama ? ollama.close(r) : r()));
});

async function open(page, hash = "") {
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/${hash}`);
}

test("the first run checks the local server, takes a model and seeds the chosen archetype", async ({ page }) => {
  expect(await host.invoke("onboarding_is_required")).toBe(true);
  await open(page);
  await page.getByTestId("first-run").waitFor();
  await page.getByLabel("Ollama on this computer").check();
  await page.getByTestId("ollama-url").fill(`http://127.0.0.1:${ollama.address().port}/`);
  await expect(page.getByTestId("next")).toBeDisabled();
  await page.getByTestId("check-provider").click();
  await expect(page.getByTestId("first-run-status")).toHaveText("The server answered with 2 models.");
  await page.getByTestId("ollama-model").selectOption("qwen2.5:0.5b");
  await page.screenshot({ path: join(out, "e2e_first_run.png") });
  // By keyboard: Next leads on to the kind of work, and Finish to the first control of the page it opens.
  await page.getByTestId("next").press("Enter");
  await expect(page.locator('input[name="archetype"]:checked')).toBeFocused();
  await page.getByTestId("archetype-researcher").click();
  await page.getByTestId("finish").press("Enter");
  await page.locator("nav.nav").waitFor();
  await expect(page.locator("#view :focus")).toHaveCount(1);

  expect(await host.invoke("onboarding_is_required")).toBe(false);
  const counts = await host.invoke("archetype_get_pack_counts");
  expect(counts.interestCount).toBeGreaterThan(0);
  expect(counts.clusterCount).toBeGreaterThan(0);
  expect(ollamaRequests.every((u) => u === "/api/tags")).toBe(true);
  await page.reload();
  await page.locator("nav.nav").waitFor();
  await expect(page.getByTestId("first-run")).toHaveCount(0);
});

test("after the first run a meeting's summary is written by the Ollama model chosen there", async ({ page }) => {
  expect(await host.invoke("llm_router_recommend_for_task", { taskId: "summarization" }))
    .toEqual({ providerId: "ollama", modelId: "qwen2.5:0.5b", reason: "Explicit user choice in Settings → AI → Tasks." });
  await host.invoke("storage_save_meeting", { meeting: { id: "first-m", title: "Launch review", createdAt: Date.now(), duration: 60000, status: "completed", participants: [] } });
  await host.invoke("storage_save_transcript_line", { line: { id: "fl1", meetingId: "first-m", speakerId: null, text: "We move the launch to May.", timestamp: 1000, isFinal: true } });
  await open(page, "#/meetings/first-m");
  await page.getByTestId("summarise").click();
  await expect(page.locator("[data-panel=summary]")).toContainText("Ollama wrote this summary");
  expect(ollamaChats).toHaveLength(1);
  expect(ollamaChats[0].model).toBe("qwen2.5:0.5b");
  expect(JSON.stringify(ollamaChats[0].messages)).toContain("We move the launch to May.");
});

test("a theme of the user's own changes the page's colours and stays in use over a reload", async ({ page }) => {
  await open(page, "#/settings/appearance");
  await page.getByTestId("appearance").waitFor();
  await page.getByTestId("theme-name").fill("Deep sea");
  await page.getByTestId("colour-bg").fill("#102030");
  await page.getByTestId("colour-accent").fill("#ff8800");
  await page.getByTestId("theme-save").click();
  const item = page.getByTestId("theme-item").filter({ hasText: "Deep sea" });
  await item.getByTestId("theme-use").click();
  await expect(item).toContainText("(in use)");
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await expect.poll(background).toBe("rgb(16, 32, 48)");
  await page.screenshot({ path: join(out, "e2e_appearance.png") });
  await page.reload();
  await page.locator("nav.nav").waitFor();
  await expect.poll(background).toBe("rgb(16, 32, 48)");
});

test("an uploaded font is listed and its preview is drawn in it", async ({ page }) => {
  await open(page, "#/settings/appearance");
  await page.getByTestId("font-name").fill("E2E Sans");
  await page.getByTestId("font-upload").click();
  const item = page.getByTestId("font-item").filter({ hasText: "E2E Sans" });
  await expect(item).toContainText("TTF · 400 · normal");
  await expect.poll(() => page.evaluate(() => document.fonts.check('16px "E2E Sans"'))).toBe(true);
  const family = await item.getByTestId("font-preview").evaluate((el) => getComputedStyle(el).fontFamily);
  expect(family).toContain("E2E Sans");
  const fonts = await host.invoke("font_list");
  expect(fonts.map((f) => f.familyName)).toEqual(["E2E Sans"]);
});
