// The main road through the real engines, built by scripts/build_engines.sh, on models made in
// their real formats by tests/fixtures/engines/make_models.py (random weights, real vocabularies):
// speech from espeak-ng through chromium's fake microphone is transcribed by whisper-cli; the routed
// summary and the meeting chat run through llama-completion; a meeting and a card are ingested with
// the ONNX sentence model; the diarization worker runs on its generated models. What the engines
// print is fixed by the generated models: this proves flags, files, parsing and storage, not quality.
//   QUORLEN_ENGINES_DIR     the engine cache (bin/whisper-cli, bin/llama-completion and its libraries)
//   QUORLEN_ENGINE_MODELS   the generated models
import { test, expect } from "./playwright.mjs";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, symlinkSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fakeMicrophone, makeSpeech } from "./speech.mjs";
import { startHeadless } from "./headless_host.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, "..", "..");
const engines = process.env.QUORLEN_ENGINES_DIR;
const models = process.env.QUORLEN_ENGINE_MODELS;
// What the generated models make the engines print. whisper-cli reads audio in windows of 30
// seconds and the model prints the same two lines in each, timed from the window's start: the
// lines show how much audio reached it.
const WHISPER_LINES = [[0, "We agreed on the budget."], [1100, "Send notes tomorrow"]];
const WHISPER_WINDOW_MS = 30_000;
const LLAMA_ANSWER = "The budget review moves to Monday.";

test.use({ launchOptions: fakeMicrophone(makeSpeech(["We agreed on the budget for the launch next month.", "Send the notes to everyone tomorrow."])) });

let host;
let meetingId;
let recordings;
test.describe.configure({ mode: "serial" });

// Each program and model where the program looks for it.
test.beforeAll(async () => {
  if (!engines || !existsSync(join(engines, ".done"))) throw new Error("the engines are not built: run scripts/setup.sh");
  host = await startHeadless();
  recordings = await host.invoke("audio_stop");
  const dataHome = dirname(dirname(recordings));
  const app = join(dataHome, "com.quorlen.app");
  const place = (from, ...to) => {
    mkdirSync(join(app, ...to.slice(0, -1)), { recursive: true });
    copyFileSync(from, join(app, ...to));
  };
  place(join(engines, "bin", "whisper-cli"), "native", "whisper", "bin", "whisper-cli");
  place(join(models, "ggml-base.en.bin"), "native", "models", "ggml-base.en.bin");
  // llama-completion finds its libraries beside it.
  for (const file of readdirSync(join(engines, "bin")).filter((f) => f === "llama-completion" || f.endsWith(".so")))
    place(join(engines, "bin", file), "native", "llm", "bin", file);
  // The catalogue's Phi-3 entry, downloaded.
  place(join(models, "Phi-3-mini-4k-instruct-q4.gguf"), "models", "Phi-3-mini-4k-instruct-q4.gguf");
  const onnx = join(host.home, "home", "Hesmara", "native", "onnx", "all-MiniLM-L6-v2");
  mkdirSync(onnx, { recursive: true });
  for (const file of ["model.onnx", "tokenizer.json"]) copyFileSync(join(models, "all-MiniLM-L6-v2", file), join(onnx, file));
  const worker = join(app, "native", "diarization");
  mkdirSync(worker, { recursive: true });
  copyFileSync(join(source, "native", "diarization", "diarize.js"), join(worker, "diarize.js"));
  symlinkSync(join(source, "third_party", "node_modules"), join(worker, "node_modules"));
  execFileSync("/usr/bin/python3", [join(source, "tests", "fixtures", "diarization", "make_models.py"), join(app, "models")], { cwd: app });
});

test.afterAll(async () => {
  await host?.stop();
});

async function openApp(page, hash) {
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/${hash}`);
  await page.locator("nav.nav").waitFor();
}

test("speech through the fake microphone is transcribed by whisper-cli", async ({ page }) => {
  test.setTimeout(240_000);
  await openApp(page, "#/meetings");
  // Recorded for more than one window of whisper's and less than two (the fake microphone repeats
  // its speech), so that the transcript depends on the audio that reached whisper-cli: two windows,
  // four lines. The recorder hands the program a piece every 2 s of recording and the program
  // answers each once it is written: 16 answers are 32 s of audio kept, however slow the machine.
  let written = 0;
  const pastOneWindow = new Promise((resolve) => {
    page.on("response", (r) => {
      if (r.url().endsWith("/invoke/audio_write_chunk") && r.status() === 200 && ++written === 16) resolve();
    });
  });
  await page.getByLabel("Meeting title").fill("Engine review");
  await page.getByRole("button", { name: "Record now" }).click();
  await expect(page.getByTestId("meeting-view").locator("h1")).toHaveText("Engine review", { timeout: 90_000 });
  meetingId = decodeURIComponent(new URL(page.url()).hash.split("/").pop());
  await pastOneWindow;
  await page.getByRole("button", { name: "Stop" }).click();

  const lines = page.getByTestId("transcript-line");
  await expect(lines.filter({ hasText: "Send notes tomorrow" }).nth(1)).toBeVisible({ timeout: 150_000 });
  const stored = await host.invoke("storage_get_transcript_lines", { meetingId });
  const expected = [0, WHISPER_WINDOW_MS].flatMap((window) => WHISPER_LINES.map(([at, text]) => [window + at, text]));
  expect(stored.map((l) => [l.timestamp, l.text]), "the lines of two windows of audio").toEqual(expected);
  // The runs' own files go: whisper's JSON answers and the live passes' pieces. A live pass that
  // began just before the stop may still be running on a busy machine, so its files are waited for.
  await expect
    .poll(() => readdirSync(recordings).filter((f) => /_whisper_out_|_partial_/.test(f)), { timeout: 120_000 })
    .toEqual([]);
});

test("the routed summary and the meeting chat run through llama-completion", async ({ page }) => {
  test.setTimeout(900_000);
  await openApp(page, "#/models");
  await expect(page.getByText("On-device answers are ready.")).toBeVisible({ timeout: 60_000 });
  const route = await host.invoke("llm_router_recommend_for_task", { taskId: "summarization" });
  expect([route.providerId, route.modelId]).toEqual(["local", "phi-3-mini-4k-instruct-q4"]);

  // After Stop the program summarises the meeting itself, through the engine. The engine's answer
  // is a sentence, not a summary: that run fails and says why, and the page shows the program's
  // outcome. Its time is the machine's: the outcome is waited for, not a share of it.
  const status = () => host.invoke("llm_summary_status", { meetingId });
  await expect.poll(async () => (await status()).state, { timeout: 300_000 }).toBe("failed");
  expect(await status(), "the program's own summary").toMatchObject({ automatic: true });
  await page.goto(`${host.base}/#/meetings/${encodeURIComponent(meetingId)}`);
  const failed = page.getByText(/did not give the structured answer that was asked for/).first();
  await expect(failed).toBeVisible({ timeout: 30_000 });
  expect(await host.invoke("storage_get_summary", { meetingId })).toBeNull();
  // Asked again after that outcome, it is a new call, the user's own, which fails the same way.
  await page.getByTestId("summarise").click();
  await expect.poll(async () => (await status()).automatic, { timeout: 30_000 }).toBe(false);
  await expect.poll(async () => (await status()).state, { timeout: 300_000 }).toBe("failed");
  await expect(failed).toBeVisible({ timeout: 30_000 });
  expect(await host.invoke("storage_get_summary", { meetingId })).toBeNull();

  // The chat answers with what the engine printed, and nothing of the engine's own.
  await page.getByLabel("Your question").fill("What moves?");
  await page.getByRole("button", { name: "Ask" }).click();
  // The answer as the program stored it, then as the page shows it (the finished answer, not the
  // bubble that shows it while it streams). A wrong answer names the engine's runs.
  const storedAnswers = async () =>
    (await host.invoke("db_get_chat_messages", { meetingId })).filter((m) => m.role === "assistant").map((m) => m.content);
  await expect.poll(storedAnswers, { timeout: 120_000 }).not.toEqual([]);
  const runs = (await host.invoke("graph_get_logs")).join(" | ");
  expect(await storedAnswers(), `the stored answer; the engine's runs: ${runs}`).toEqual([LLAMA_ANSWER]);
  await expect(page.locator("[data-panel=chat] .chat.assistant:not(.live)"), `the answer shown; the engine's runs: ${runs}`)
    .toHaveText(LLAMA_ANSWER, { timeout: 30_000 });
});

test("a meeting and a card are ingested with the ONNX sentence model", async () => {
  const workspace = await host.invoke("create_workspace", { input: { name: "Engines" } });
  const note = await host.invoke("create_note", { input: { workspaceId: workspace.id, title: "Launch" } });
  const body = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "The launch budget stays at 300 a month." }] }] };
  await host.invoke("create_note_card", { input: { title: "Budget", bodyJson: JSON.stringify(body) }, noteId: note.id, x: 0, y: 0, width: 300, height: 200, zIndex: 0 });
  const meeting = await host.invoke("create_meeting", { input: { title: "Engine review" }, noteId: note.id, x: 400, y: 0, width: 300, height: 200, zIndex: 1 });
  for (const l of await host.invoke("storage_get_transcript_lines", { meetingId }))
    await host.invoke("add_transcript_line", { input: { meetingId: meeting.id, text: l.text, startMs: l.timestamp, endMs: l.timestamp + 900 } });
  const elements = await host.invoke("list_elements_on_note", { noteId: note.id });
  expect(elements.map((e) => e.elementType).sort()).toEqual(["meeting", "note_card"]);
  // A new card may already be ingested by its own hook; asking again is harmless.
  for (const e of elements) await host.invoke("mem_ingest_element", { elementId: e.id });

  // Every chunk of both has a stored vector: 384 little-endian floats of unit length.
  const db = join(dirname(dirname(recordings)), "com.quorlen.app", "quorlen.db");
  const query = (sql) => JSON.parse(execFileSync("sqlite3", ["-json", "-readonly", db, sql], { encoding: "utf8" }) || "[]");
  const ids = elements.map((e) => `'${e.id}'`).join(",");
  let rows = [];
  for (let i = 0; i < 60; i++) {
    rows = query(`SELECT c.element_id AS element, e.dim AS dim, hex(e.vector) AS vector FROM mem_content_chunks c ` +
      `JOIN embeddings e ON e.parent_kind = 'mem_chunk' AND e.parent_id = c.id WHERE c.element_id IN (${ids})`);
    if (new Set(rows.map((r) => r.element)).size === 2) break;
    await new Promise((r) => setTimeout(r, 500));
  }
  expect(new Set(rows.map((r) => r.element)).size).toBe(2);
  for (const row of rows) {
    expect(row.dim).toBe(384);
    const bytes = Buffer.from(row.vector, "hex");
    expect(bytes.length).toBe(384 * 4);
    let sum = 0;
    for (let i = 0; i < 384; i++) sum += bytes.readFloatLE(i * 4) ** 2;
    expect(Math.abs(Math.sqrt(sum) - 1)).toBeLessThan(1e-3);
  }
});

test("the diarization worker runs on the recorded meeting", async ({ page }) => {
  test.setTimeout(120_000);
  await openApp(page, `#/meetings/${encodeURIComponent(meetingId)}`);
  const panel = page.locator('[data-panel="speakers"]');
  await expect(panel.getByTestId("identify-speakers")).toBeEnabled({ timeout: 90_000 });
  await panel.getByTestId("identify-speakers").click();
  await expect(panel.getByTestId("speaker-cluster").first()).toBeVisible({ timeout: 150_000 });
});
