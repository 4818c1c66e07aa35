// Routed model calls through the real headless program and a node OpenAI-compatible fake routed
// via openai-compat-custom: Summarise shows the model's tldr, a chat answer streams and stays
// over a reload, a budget cap set in Settings → AI stays over a reload, and a summary that the
// server turned away (busy, as llama-server answers while it loads) shows by itself once the
// queue's retry delivers it. A stopped answer, from the server or from the local engine (the
// llama.cpp stand-in), is kept as cut, and the chat is the same after a restart.
import { test, expect } from "./playwright.mjs";
import { createServer } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startHeadless } from "./headless_host.mjs";

// The llama.cpp stand-in as the local engine; its run plays this script.
const engines = fileURLToPath(new URL("../fixtures/llama", import.meta.url));
let engineScript;

let host;
let fake;
let fakeUrl;

test.describe.configure({ mode: "serial" });

// While set, every request gets llama-server's refusal of a server that cannot take it now.
let unavailable = false;
// While set, a streamed answer stops after its first piece until `release` is called.
let hold = false;
let release = null;

// Whole answers for JSON requests (the summary), event streams for streamed ones (the chat).
function startFake() {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => { body += c; });
      req.on("end", () => {
        const request = JSON.parse(body || "{}");
        if (unavailable) {
          res.writeHead(503, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ error: { code: 503, message: "Loading model", type: "unavailable_error" } }));
          return;
        }
        if (request.stream) {
          res.writeHead(200, { "Content-Type": "text/event-stream" });
          const piece = (text) => res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`);
          piece("The launch ");
          const rest = () => { if (!res.destroyed) { piece("is in May."); res.end("data: [DONE]\n\n"); } };
          if (hold) release = rest;
          else rest();
          return;
        }
        const content = JSON.stringify({ tldr: "Launch moves to May", keyPoints: ["Budget approved"], actionItems: [], decisions: ["Ship in May"] });
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ id: "r1", choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }],
          usage: { prompt_tokens: 40, completion_tokens: 12 } }));
      });
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

test.beforeAll(async () => {
  fake = await startFake();
  fakeUrl = `http://127.0.0.1:${fake.address().port}`;
  engineScript = join(process.env.QUORLEN_E2E_OUT, "routing-engine-script.txt");
  host = await startHeadless({ env: { PATH: `${engines}:${process.env.PATH}`, LLAMA_STANDIN_SCRIPT: engineScript } });
  await host.invoke("llm_set_provider_base_url", { providerId: "openai-compat-custom", baseUrl: fakeUrl });
  for (const taskId of ["summarization", "qna"])
    await host.invoke("llm_router_set_routing", { taskId, providerId: "openai-compat-custom", modelId: "fake-model", useRecommendation: false });
  await host.invoke("storage_save_meeting", { meeting: { id: "route-m", title: "Launch review", createdAt: Date.now(), duration: 60000, status: "completed", participants: [] } });
  await host.invoke("storage_save_transcript_line", { line: { id: "l1", meetingId: "route-m", speakerId: null, text: "We move the launch to May.", timestamp: 1000, isFinal: true } });
});

test.afterAll(async () => {
  await host?.stop();
  fake?.close();
});

async function openApp(page, hash) {
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/${hash}`);
  await page.locator("nav.nav").waitFor();
}

test("Summarise shows the routed model's summary and the chat answer stays over a reload", async ({ page }) => {
  await openApp(page, "#/meetings/route-m");
  await page.getByTestId("summarise").click();
  await expect(page.locator("[data-panel=summary]")).toContainText("Launch moves to May");
  await expect(page.locator("[data-panel=summary]")).toContainText("Budget approved");

  await page.getByLabel("Your question").fill("When is the launch?");
  await page.getByRole("button", { name: "Ask" }).click();
  await expect(page.locator("[data-panel=chat] .chat.assistant")).toHaveText("The launch is in May.");
  await page.reload();
  await expect(page.locator("[data-panel=chat] .chat.assistant")).toHaveText("The launch is in May.");
  await expect(page.locator("[data-panel=chat] .chat.user")).toHaveText("When is the launch?");
  const usage = await host.invoke("budget_get_usage_history", { limit: 10 });
  expect(usage.map((u) => u.taskId).sort()).toEqual(["qna", "summarization"]);
});

test("a stopped answer is kept as far as it came, and the chat is the same after a restart", async ({ page }) => {
  await openApp(page, "#/meetings/route-m");
  const chat = page.locator("[data-panel=chat]");
  await expect(chat.locator(".chat.user")).toHaveCount(1);
  hold = true;
  await page.getByLabel("Your question").fill("Who books the venue?");
  await page.getByRole("button", { name: "Ask" }).click();
  await expect(page.getByTestId("chat-live")).toHaveText("The launch");
  await page.getByTestId("chat-stop").click();
  await expect(page.getByTestId("chat-cut-off")).toHaveText("The launch\n\n[Answer stopped before the end.]");
  hold = false;
  release?.();

  await page.getByLabel("Your question").fill("And the budget?");
  await page.getByRole("button", { name: "Ask" }).click();
  await expect(chat.locator(".chat.assistant")).toHaveCount(3);
  const asked = ["When is the launch?", "Who books the venue?", "And the budget?"];
  const answered = ["The launch is in May.", "The launch\n\n[Answer stopped before the end.]", "The launch is in May."];
  await expect(chat.locator(".chat.user")).toHaveText(asked);
  // The page shows the answer as its stream ends; the program stores the turn just after. The
  // restart comes once all three turns are stored, as a user's would a moment later.
  await expect.poll(async () => (await host.invoke("db_get_chat_messages", { meetingId: "route-m" })).length).toBe(6);

  host = await host.restart();
  await openApp(page, "#/meetings/route-m");
  await expect(chat.locator(".chat.user")).toHaveText(asked);
  await expect(chat.locator(".chat.assistant")).toHaveText(answered);
});

test("a budget cap set in Settings → AI stays over a reload and a refused value says why", async ({ page }) => {
  await openApp(page, "#/settings/ai");
  const cap = page.getByTestId("budget-cap").locator("input");
  await expect(cap).toHaveValue("0");
  await cap.fill("-3");
  await page.getByTestId("budget-save").click();
  await expect(page.getByTestId("budget-cap")).toContainText("monthly_cap_usd cannot be negative");
  await cap.fill("12.5");
  await page.getByTestId("budget-save").click();
  await expect(page.getByTestId("budget-cap")).toContainText("Saved.");
  await page.reload();
  await expect(page.getByTestId("budget-cap").locator("input")).toHaveValue("12.5");
  await expect(page.getByTestId("month-spend")).toContainText("of $12.50");
  await expect(page.getByTestId("route-summarization").locator("select")).toHaveValue('["openai-compat-custom","fake-model"]');
  await expect(page.getByTestId("route-summarization")).toContainText("Explicit user choice");
});

test("a summary queued while the server could not take it shows by itself once a retry delivers it", async ({ page }) => {
  await host.invoke("storage_save_meeting", { meeting: { id: "queue-m", title: "Venue review", createdAt: Date.now(), duration: 60000, status: "completed", participants: [] } });
  await host.invoke("storage_save_transcript_line", { line: { id: "q1", meetingId: "queue-m", speakerId: null, text: "We move the launch to May.", timestamp: 1000, isFinal: true } });
  await openApp(page, "#/meetings/queue-m");
  unavailable = true;
  await page.getByTestId("summarise").click();
  await expect(page.getByTestId("summary-failure")).toContainText("Queued for retry");
  await expect(page.locator("[data-panel=summary]")).toContainText("No summary yet.");

  // The server is back; the queue's own retry (every minute) is asked for at once.
  unavailable = false;
  await host.invoke("pending_cloud_calls_retry_now");
  await expect(page.locator("[data-panel=summary]")).toContainText("Launch moves to May");
  await expect(page.getByTestId("summary-failure")).toHaveCount(0);
  expect(await host.invoke("pending_cloud_calls_list")).toEqual([]);
});

test("Stop ends a question answered by the local model and keeps what it wrote as cut", async ({ page }) => {
  const models = join(host.home, "home", ".local", "share", "com.quorlen.app", "models");
  mkdirSync(models, { recursive: true });
  writeFileSync(join(models, "gemma-4-E4B-it-Q4_K_M.gguf"), "GGUF");
  // The engine writes a first piece, then works on for a minute.
  writeFileSync(engineScript, "On this computer \n@exec-sleep 60\n");
  await host.invoke("llm_router_set_routing", { taskId: "qna", providerId: "local", modelId: "gemma-4-e4b-q4-k-m", useRecommendation: false });
  await openApp(page, "#/meetings/route-m");
  await page.getByLabel("Your question").fill("Who answers?");
  await page.getByRole("button", { name: "Ask" }).click();
  await expect(page.getByTestId("chat-live")).toHaveText("On this computer");
  await page.getByTestId("chat-stop").click();
  await expect(page.getByTestId("chat-cut-off")).toHaveText("On this computer\n\n[Answer stopped before the end.]");
  await expect(page.getByRole("button", { name: "Ask" })).toBeEnabled();
});
