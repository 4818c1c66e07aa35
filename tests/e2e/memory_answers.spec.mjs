// Asking the memory through the real headless program: the small test sentence model sits in the
// temporary home, a card is ingested and tagged through the commands, stage B and the answer go to
// the memory's cloud client at a loopback Anthropic-style peer that cuts a character between two
// pieces. The answer grows while it streams, ends intact, and cites the seeded card; once the
// card's note is deleted in Notes, the same question neither quotes nor cites it.
import { test, expect } from "./playwright.mjs";
import { createServer } from "node:http";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { startHeadless } from "./headless_host.mjs";

let host;
let cloud;
let tagId;
const requests = [];

test.describe.configure({ mode: "serial" });

const ANSWER = "Der Haushalt für Café-Ausgaben bleibt gleich.";

// Streams ANSWER as Anthropic events; the "é" of "Café" is cut between two network pieces, and
// the pieces come slowly so the page can be seen growing. Whole requests (the re-rank) get the tag.
function startCloud() {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => { body += c; });
      req.on("end", async () => {
        const request = JSON.parse(body || "{}");
        requests.push({ path: req.url, request });
        if (!request.stream) {
          const text = JSON.stringify({ tags: [{ id: tagId, relevance: 0.9 }] });
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ id: "msg_1", type: "message", role: "assistant", model: request.model,
            content: [{ type: "text", text }], stop_reason: "end_turn", usage: { input_tokens: 10, output_tokens: 5 } }));
          return;
        }
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
        const delta = (text) => event("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } });
        res.write(event("message_start", { type: "message_start", message: { id: "msg_2", usage: { input_tokens: 10, output_tokens: 0 } } }));
        const first = Buffer.from(delta(ANSWER.slice(0, 24)), "utf8");
        const cut = first.indexOf(Buffer.from("é", "utf8")) + 1;  // between the two bytes of "é"
        const pause = () => new Promise((r) => setTimeout(r, 1500));
        await pause();
        res.write(first.subarray(0, cut));
        await pause();
        res.write(first.subarray(cut));
        await pause();  // the page shows the first piece, and the answer is not done
        res.write(delta(ANSWER.slice(24)));
        await pause();
        res.end(event("message_delta", { type: "message_delta", delta: { stop_reason: "end_turn" }, usage: { output_tokens: 9 } }) +
          event("message_stop", { type: "message_stop" }));
      });
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

test.beforeAll(async () => {
  cloud = await startCloud();
  host = await startHeadless({ env: { QUORLEN_MEMORY_CLOUD_BASE: `http://127.0.0.1:${cloud.address().port}` } });
  // The small sentence model the memory tests generate, where the program looks for the real one.
  const models = join(process.env.QUORLEN_E2E_OUT, "tests", "memory", "models", "good");
  const folder = join(host.home, "home", "Hesmara", "native", "onnx", "all-MiniLM-L6-v2");
  mkdirSync(folder, { recursive: true });
  for (const file of ["model.onnx", "tokenizer.json"]) copyFileSync(join(models, file), join(folder, file));

  await host.invoke("mem_cloud_api_key_set", { provider: "anthropic", key: "sk-ant-e2e-test" });
  const bounds = await host.invoke("mem_bounds_get");
  await host.invoke("mem_bounds_set", { bounds: { ...bounds, stageBMode: "cloud", stageBCloudProvider: "anthropic" } });
  await host.invoke("settings_set_value", { key: "mem.retrieval.min_tag_sim", value: -1 });

  const workspace = await host.invoke("create_workspace", { input: { name: "Answers" } });
  const note = await host.invoke("create_note", { input: { workspaceId: workspace.id, title: "Finance" } });
  const body = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "The café budget stays at 300 a month." }] }] };
  await host.invoke("create_note_card", { input: { title: "Budget", bodyJson: JSON.stringify(body) }, noteId: note.id, x: 0, y: 0, width: 300, height: 200, zIndex: 0 });
  const [element] = await host.invoke("list_elements_on_note", { noteId: note.id });
  await host.invoke("mem_ingest_element", { elementId: element.id });
  const [chunk] = await host.invoke("mem_chunk_tags_for_element", { elementId: element.id });

  const interest = await host.invoke("mem_interest_add", { input: { name: "Finance", displayName: "Finance", description: "Money", weight: 1, source: "user_declared" } });
  const tag = await host.invoke("mem_tag_add", { input: { interestId: interest.id, name: "budget", displayName: "Budget", description: "Spending plans", weight: 1, source: "user_declared" } });
  tagId = tag.id;
  await host.invoke("mem_chunk_tag_override", { chunkId: chunk.chunkId, tagId, newStrength: 1, newSource: "user_manual" });
});

test.afterAll(async () => {
  await host?.stop();
  cloud?.close();
});

test("a question is answered from the memory as it streams, with its source", async ({ page }) => {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/memory`);
  const ask = page.getByTestId("memory-ask");
  await expect(ask.getByTestId("memory-ask-empty")).toBeVisible();
  await ask.getByTestId("memory-question").fill("What is the café budget?");
  await expect(ask.getByTestId("memory-use")).toBeChecked();
  await ask.getByTestId("memory-ask-send").click();

  const answer = ask.getByTestId("memory-answer");
  // Part of the answer is on the page while the rest is still on its way.
  await expect(answer).toHaveText(ANSWER.slice(0, 24), { timeout: 20_000 });
  await expect(answer).toHaveAttribute("data-done", "false");
  await expect(answer).toHaveAttribute("data-done", "true", { timeout: 20_000 });
  await expect(answer).toHaveText(ANSWER);
  await expect(ask.getByTestId("memory-source")).toHaveText(["[1] Budget (note)"]);
  await expect(ask.getByTestId("memory-ask-notice")).toHaveCount(0);

  expect(requests.filter((r) => r.request.stream)).toHaveLength(1);
  expect(requests.every((r) => r.path === "/v1/messages")).toBe(true);
  expect(errors).toEqual([]);
});

test("once its note is deleted in Notes, the memory neither quotes nor cites the card", async ({ page }) => {
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/notes`);
  await page.getByRole("button", { name: "Answers", exact: true }).click();
  await page.getByRole("button", { name: "Delete Finance" }).click();
  await page.getByTestId("confirm-delete").click();
  await expect(page.getByRole("button", { name: "Delete Finance" })).toHaveCount(0);

  const before = requests.length;
  await page.goto(`${host.base}/#/memory`);
  const ask = page.getByTestId("memory-ask");
  await ask.getByTestId("memory-question").fill("What is the café budget?");
  await ask.getByTestId("memory-ask-send").click();
  await expect(ask.getByTestId("memory-answer")).toHaveAttribute("data-done", "true", { timeout: 30_000 });
  await expect(ask.getByTestId("memory-source")).toHaveCount(0);
  const asked = requests.slice(before).map((r) => JSON.stringify(r.request));
  expect(asked.some((text) => text.includes("300 a month"))).toBe(false);
});
