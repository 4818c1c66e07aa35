// Two pages (two browser contexts) recording on one program: a Stop in one while the other starts
// its meeting, both recording at once, and a duplicated tab of the recording one. Every meeting
// ends with each byte the program acknowledged in its own file, transcribed and summarised once.
// Order is forced where it matters (the other page's start reaches the program before the
// stopped page's last audio), never guessed from time.
import { test, expect } from "./playwright.mjs";
import { copyFileSync, existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startHeadless } from "./headless_host.mjs";
import { firstRunWithOllama, startOllamaServer } from "./ollama.mjs";
import { meetingNamed as meetingOf, openRecordNow, recordNow as recordNewMeeting } from "./record_now.mjs";
import { fakeMicrophone, makeSpeech } from "./speech.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, "..", "fixtures");
const MODEL = "qwen2.5:0.5b";
const TLDR = "Budget agreed for the launch";

const speech = makeSpeech(["We agreed on the budget for the launch next month.", "I will send the plan tomorrow."]);
test.use({ launchOptions: fakeMicrophone(speech) });
test.describe.configure({ mode: "serial" });

const asked = { summaries: 0 };
let host;
let ollama;
let runs;
let one;
let other;
let a;
let b;
const errors = [];
let stopped = 0;  // meetings stopped so far: each is owed one summary

test.beforeAll(async ({ browser }) => {
  test.setTimeout(180_000);
  ollama = await startOllamaServer([MODEL], (request, text) => {
    if (!text.includes("Summarise this meeting")) return JSON.stringify({ tags: [] });
    asked.summaries++;
    return JSON.stringify({ tldr: TLDR, keyPoints: ["The budget is agreed"], actionItems: [], decisions: [] });
  });
  const scratch = join(process.env.QUORLEN_E2E_OUT || "/tmp", `two-pages-recording-${process.pid}`);
  mkdirSync(scratch, { recursive: true });
  runs = join(scratch, "whisper-runs.log");
  host = await startHeadless({ fresh: true, env: { WHISPER_STUB_LOG: runs } });
  const app = join(host.home, "home", ".local", "share", "com.quorlen.app");
  mkdirSync(join(app, "native", "whisper", "bin"), { recursive: true });
  mkdirSync(join(app, "models"), { recursive: true });
  copyFileSync(join(fixtures, "recording", "whisper-cli"), join(app, "native", "whisper", "bin", "whisper-cli"));
  copyFileSync(join(fixtures, "recording", "ggml-base.en.bin"), join(app, "models", "ggml-base.en.bin"));
  one = await browser.newContext();
  other = await browser.newContext();
  a = await openPage(one);
  b = await openPage(other);
  await a.goto(`${host.base}/`);
  await firstRunWithOllama(a, `http://127.0.0.1:${ollama.address().port}`, MODEL, 1);
  await b.goto(`${host.base}/`);
  await b.locator("nav.nav").waitFor();
});

test.afterAll(async () => {
  await one?.close();
  await other?.close();
  await host?.stop();
  await new Promise((r) => (ollama ? ollama.close(r) : r()));
});

async function openPage(context) {
  const page = await context.newPage();
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  page.on("pageerror", (e) => errors.push(String(e)));
  return page;
}

// What a page sent the program per meeting, and what the program acknowledged (answered 200),
// with each slice as it went (its bytes, its answer, when it was sent). A chunk that names no
// meeting is the one the page last started. Every slice is counted only when the page's routing
// stays as it is for the whole recording: a route installed while it records can let a slice
// pass unseen, so a hold is installed before the recording starts.
function trackChunks(page) {
  const byMeeting = {};
  const meetingOf = new Map();
  const sliceOf = new Map();
  const began = Date.now();
  let current = "(none)";
  const entry = (request) => {
    const body = JSON.parse(request.postData() ?? "{}");
    if (!meetingOf.has(request)) meetingOf.set(request, body.meetingId ?? current);
    const e = (byMeeting[meetingOf.get(request)] ??= { sent: 0, kept: 0, chunks: 0, refused: 0, slices: [] });
    return { e, bytes: body.chunk?.length ?? 0 };
  };
  page.on("request", (r) => {
    if (r.url().endsWith("/invoke/audio_start")) current = JSON.parse(r.postData() ?? "{}").meetingId ?? current;
    if (r.url().endsWith("/invoke/audio_write_chunk")) {
      const { e, bytes } = entry(r);
      e.sent += bytes;
      const slice = { bytes, sentAtMs: Date.now() - began, answer: "none" };
      e.slices.push(slice);
      sliceOf.set(r, slice);
    }
  });
  page.on("response", (r) => {
    if (!r.url().endsWith("/invoke/audio_write_chunk")) return;
    const { e, bytes } = entry(r.request());
    const slice = sliceOf.get(r.request());
    if (slice) slice.answer = r.status();
    if (r.status() === 200) {
      e.kept += bytes;
      e.chunks++;
    } else e.refused++;
  });
  page.on("requestfailed", (r) => {
    const slice = sliceOf.get(r);
    if (slice) slice.answer = `failed: ${r.failure()?.errorText}`;
  });
  return (id) => byMeeting[id] ?? { sent: 0, kept: 0, chunks: 0, refused: 0, slices: [] };
}

const fullRuns = (meetingId) => (existsSync(runs) ? readFileSync(runs, "utf8").split("\n") : [])
  .filter((l) => l.includes(`${meetingId}.wav`) && !l.includes("_partial")).length;
const recordings = () => join(host.home, "home", ".local", "share", "Quorlen", "recordings");
const recordingFile = (id) => join(recordings(), `${id}.webm`);
const sizeOf = (path) => (existsSync(path) ? statSync(path).size : null);

const meetingNamed = (title) => meetingOf(host, title);
const recordNow = (page, title) => recordNewMeeting(page, host, title);

async function stopHere(page) {
  await page.getByTestId("stop-recording").click();
  await expect(page.getByTestId("recording-bar")).toHaveCount(0, { timeout: 60_000 });
  stopped++;
}

// The meeting ended whole: every acknowledged byte in its own file, nothing refused, one
// transcription, one summary.
async function expectWhole(what, id, chunks) {
  const kept = sizeOf(recordingFile(id)) ?? 0;
  console.log(`${what}: sent ${chunks.sent} bytes in ${chunks.chunks + chunks.refused} chunks, acknowledged ${chunks.kept}, in the file ${kept}`);
  await expect.poll(() => fullRuns(id), { timeout: 90_000 }).toBe(1);
  await expect.poll(async () => (await host.invoke("get_latest_summary", { meetingId: id }))?.body ?? "", { timeout: 90_000 }).toContain(TLDR);
  await expect.poll(async () => (await host.invoke("storage_get_meeting", { id })).status, { timeout: 30_000 }).toBe("completed");
  expect(chunks.refused).toBe(0);
  expect(kept).toBe(chunks.kept);
  expect(chunks.kept).toBe(chunks.sent);
  expect((await host.invoke("storage_get_transcript_lines", { meetingId: id })).length).toBeGreaterThan(0);
  expect(fullRuns(id)).toBe(1);
}

// Each of the test's meetings ended whole. When one did not, every meeting's files and the
// slices its page sent are printed, so a slice the program lost is told from one the walk missed.
async function expectAllWhole(meetings) {
  try {
    for (const m of meetings) await expectWhole(m.what, m.id, m.chunks());
  } catch (e) {
    for (const m of meetings) {
      const files = Object.fromEntries([".webm", "_seekable.webm", ".wav"].map((suffix) => [suffix, sizeOf(join(recordings(), `${m.id}${suffix}`))]));
      console.log(`${m.what} (${m.id}): files ${JSON.stringify(files)}`);
      console.log(`  slices seen: ${JSON.stringify(m.chunks().slices)}`);
    }
    throw e;
  }
}

test("Stop in one page and Record now in the other at once: both meetings end whole", async () => {
  test.setTimeout(400_000);
  const sentA = trackChunks(a);
  const sentB = trackChunks(b);
  // Page A's last audio and its stop wait until page B's start has reached the program: the hold
  // is in place before A records and holds from the moment both buttons are about to be pressed.
  let release;
  const held = new Promise((r) => (release = r));
  let holding = false;
  await a.route(/\/invoke\/(audio_write_chunk|audio_stop)$/, async (route) => {
    if (holding) await held;
    await route.continue();
  });
  const first = await recordNow(a, "Stopped here");
  await expect.poll(() => sentA(first).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);
  await openRecordNow(b, "Started there");

  holding = true;
  const stopAsked = a.waitForResponse((r) => r.url().endsWith("/invoke/audio_stop_requested"));
  const started = b.waitForResponse((r) => r.url().endsWith("/invoke/audio_start"), { timeout: 120_000 });
  await Promise.all([a.getByTestId("stop-recording").click(), b.getByTestId("record-now").click()]);
  expect(await (await stopAsked).json()).toBe(true);
  expect((await started).status()).toBe(200);
  holding = false;
  release();
  await expect(a.getByTestId("recording-bar")).toHaveCount(0, { timeout: 60_000 });
  stopped++;
  await a.unroute(/\/invoke\/(audio_write_chunk|audio_stop)$/);

  await expect(b.getByTestId("recording-bar")).toBeVisible({ timeout: 90_000 });
  const second = await meetingNamed("Started there");
  await expect.poll(() => sentB(second).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);
  await stopHere(b);
  await expectAllWhole([{ what: "(a) the stopped page", id: first, chunks: () => sentA(first) },
    { what: "(a) the page that started", id: second, chunks: () => sentB(second) }]);
  await expect.poll(() => asked.summaries, { timeout: 60_000 }).toBe(stopped);
});

test("two pages recording two meetings at once: each ends whole in its own meeting", async () => {
  test.setTimeout(400_000);
  const sentA = trackChunks(a);
  const sentB = trackChunks(b);
  const first = await recordNow(a, "Recorded first");
  await expect.poll(() => sentA(first).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);
  const second = await recordNow(b, "Recorded beside it");
  // Both send at the same time for a while.
  const atStart = sentA(first).chunks;
  await expect.poll(() => sentB(second).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);
  await expect.poll(() => sentA(first).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(atStart + 2);
  await stopHere(a);
  const afterStop = sentB(second).chunks;
  await expect.poll(() => sentB(second).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(afterStop + 1);
  await stopHere(b);
  await expectAllWhole([{ what: "(b) the first page", id: first, chunks: () => sentA(first) },
    { what: "(b) the second page", id: second, chunks: () => sentB(second) }]);
  await expect.poll(() => asked.summaries, { timeout: 60_000 }).toBe(stopped);
});

test("a duplicated tab of the recording page leaves the recording whole", async () => {
  test.setTimeout(400_000);
  const sentA = trackChunks(a);
  const id = await recordNow(a, "Duplicated");
  await expect.poll(() => sentA(id).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);

  // A browser's Duplicate tab: a new page of the same context with the session storage copied,
  // the mark of the tab that records included.
  const copied = await a.evaluate(() => Object.fromEntries(Object.entries(sessionStorage)));
  expect(copied["quorlen.recordingHere"]).toBe(id);
  const dup = await one.newPage();
  dup.on("pageerror", (e) => errors.push(String(e)));
  await dup.addInitScript((items) => {
    for (const [k, v] of Object.entries(items)) sessionStorage.setItem(k, v);
  }, copied);
  const recovery = dup.waitForResponse((r) => r.url().endsWith("/invoke/audio_recover_interrupted"), { timeout: 60_000 });
  await dup.goto(`${host.base}/#/meetings/${id}`);
  // Soft: with a recording cut here, the bytes below still say how much was lost.
  expect.soft(await (await recovery).json()).toEqual({ recovered: false, status: "recording" });
  await expect.soft(dup.getByTestId("recording-elsewhere")).toBeVisible();
  const atCopy = sentA(id).chunks;
  await expect.poll(() => sentA(id).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(atCopy + 2);
  await dup.close();
  await stopHere(a);
  await expectAllWhole([{ what: "(c) the recording page", id, chunks: () => sentA(id) }]);
  await expect.poll(() => asked.summaries, { timeout: 60_000 }).toBe(stopped);
  expect(errors).toEqual([]);
});
