// Two pages (two browser contexts) on one program: a meeting recorded in one is opened in the
// other while it records and keeps all its audio; one Stop gives one transcription and one
// summary, which the program makes itself; and while a slow transcription runs, the other page's
// commands, a new tab and a second recording are served. The stand-in whisper tool holds its run
// until the test lets it go, so "while it runs" is what the store shows, not a guess of time.
import { test, expect } from "./playwright.mjs";
import { copyFileSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startHeadless } from "./headless_host.mjs";
import { firstRunWithOllama, startOllamaServer } from "./ollama.mjs";
import { fakeMicrophone, makeSpeech } from "./speech.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, "..", "fixtures");
const MODEL = "qwen2.5:0.5b";
const TLDR = "Budget agreed for the launch";

const speech = makeSpeech(["We agreed on the budget for the launch next month.", "I will send the plan tomorrow."]);
test.use({ launchOptions: fakeMicrophone(speech) });

// An Ollama-style server that counts the summaries it is asked for.
const asked = { summaries: 0 };
function startOllama() {
  return startOllamaServer([MODEL], (request, text) => {
    if (!text.includes("Summarise this meeting")) return JSON.stringify({ tags: [] });
    asked.summaries++;
    return JSON.stringify({ tldr: TLDR, keyPoints: ["The budget is agreed"], actionItems: [], decisions: [] });
  });
}

let host;
let ollama;
let hold;
let runs;

test.beforeAll(async () => {
  ollama = await startOllama();
  const scratch = join(process.env.QUORLEN_E2E_OUT || "/tmp", `two-pages-${process.pid}`);
  mkdirSync(scratch, { recursive: true });
  hold = join(scratch, "release-the-engine");
  runs = join(scratch, "whisper-runs.log");
  host = await startHeadless({ fresh: true, env: { WHISPER_STUB_HOLD: hold, WHISPER_STUB_LOG: runs } });
  const app = join(host.home, "home", ".local", "share", "com.quorlen.app");
  mkdirSync(join(app, "native", "whisper", "bin"), { recursive: true });
  mkdirSync(join(app, "models"), { recursive: true });
  copyFileSync(join(fixtures, "recording", "whisper-cli"), join(app, "native", "whisper", "bin", "whisper-cli"));
  copyFileSync(join(fixtures, "recording", "ggml-base.en.bin"), join(app, "models", "ggml-base.en.bin"));
});

test.afterAll(async () => {
  if (hold) writeFileSync(hold, "");
  await host?.stop();
  await new Promise((r) => (ollama ? ollama.close(r) : r()));
});

// The whisper tool's full runs of a meeting (live passes read "_partial" files).
const fullRuns = (meetingId) => (existsSync(runs) ? readFileSync(runs, "utf8").split("\n") : [])
  .filter((l) => l.includes(`${meetingId}.wav`) && !l.includes("_partial")).length;

async function openPage(context) {
  const page = await context.newPage();
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  return page;
}

// The audio bytes a page had stored by the program (answered chunks).
function countChunks(page) {
  const sent = { chunks: 0, bytes: 0 };
  page.on("response", (r) => {
    if (!r.url().endsWith("/invoke/audio_write_chunk") || r.status() !== 200) return;
    sent.chunks++;
    sent.bytes += JSON.parse(r.request().postData() ?? "{}").chunk?.length ?? 0;
  });
  return sent;
}

async function meetingNamed(title) {
  const meetings = await host.invoke("storage_get_meetings", { limit: 20, offset: 0 });
  return meetings.find((m) => m.title === title)?.id;
}

test("two pages: one recording kept whole, one transcription and summary per Stop, and no page waits for it", async ({ browser }) => {
  test.setTimeout(300_000);
  const errors = [];
  const one = await browser.newContext();
  const other = await browser.newContext();
  const a = await openPage(one);
  const b = await openPage(other);
  for (const p of [a, b]) p.on("pageerror", (e) => errors.push(String(e)));
  const sentA = countChunks(a);

  await a.goto(`${host.base}/`);
  await firstRunWithOllama(a, `http://127.0.0.1:${ollama.address().port}`, MODEL, 1);
  await b.goto(`${host.base}/`);
  await b.locator("nav.nav").waitFor();

  // Page A records; page B opens the meeting while it records and leaves it recording.
  await a.getByRole("link", { name: "Meetings" }).first().click();
  await a.getByLabel("Meeting title").fill("Two pages");
  await a.getByTestId("record-now").click();
  await expect(a.getByTestId("recording-bar")).toBeVisible({ timeout: 90_000 });
  await expect.poll(() => sentA.chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);
  const meetingId = await meetingNamed("Two pages");
  const recovery = b.waitForResponse((r) => r.url().endsWith("/invoke/audio_recover_interrupted"));
  await b.goto(`${host.base}/#/meetings/${meetingId}`);
  expect(await (await recovery).json()).toEqual({ recovered: false, status: "recording" });
  await expect(b.getByTestId("recording-elsewhere")).toBeVisible();
  const atRecovery = sentA.chunks;
  await expect.poll(() => sentA.chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(atRecovery + 2);
  expect((await host.invoke("storage_get_meeting", { id: meetingId })).status).toBe("recording");

  // A meeting to delete while the transcription runs.
  await host.invoke("storage_save_meeting", { meeting: { id: "d0000000-0000-4000-8000-000000000001", title: "Throwaway",
    createdAt: Date.now(), duration: null, status: "idle", participants: [], description: null, tags: null } });

  // Neither page shows the meeting by then: neither asks for its transcription (a request held
  // for the run), the program transcribes and summarises it.
  await b.getByRole("link", { name: "Meetings" }).first().click();
  const answer = /\/invoke\/transcription_(start|retranscribe_full)$/;
  const asking = { a: 0, b: 0 };
  [a, b].forEach((p, i) => p.on("request", (r) => { if (answer.test(r.url())) asking[i ? "b" : "a"]++; }));
  await a.getByTestId("stop-recording").click();
  await a.getByRole("link", { name: "Meetings" }).first().click();
  await expect.poll(() => fullRuns(meetingId), { timeout: 90_000 }).toBe(1);

  // The engine holds its run: page B's commands, a new tab and a new recording are served.
  const stillTranscribing = async () => {
    expect(await host.invoke("storage_get_transcript_lines", { meetingId })).toEqual([]);
  };
  await b.getByRole("link", { name: "Tasks" }).first().click();
  await expect(b.getByTestId("tasks-view")).toBeVisible();
  await b.getByRole("link", { name: "Meetings" }).first().click();
  await expect(b.getByTestId("meeting-list")).toContainText("Two pages");
  await b.getByRole("button", { name: "Delete Throwaway" }).click();
  await b.getByTestId("delete-meeting-dialog").getByTestId("confirm-delete").click();
  await expect(b.getByTestId("meeting-list")).not.toContainText("Throwaway");
  await stillTranscribing();
  const tab = await openPage(other);
  tab.on("pageerror", (e) => errors.push(String(e)));
  await tab.goto(`${host.base}/`);
  await expect(tab.locator("nav.nav")).toBeVisible();
  await tab.close();
  const sentB = countChunks(b);
  await b.getByLabel("Meeting title").fill("Next meeting");
  await b.getByTestId("record-now").click();
  await expect(b.getByTestId("recording-bar")).toBeVisible({ timeout: 90_000 });
  await expect.poll(() => sentB.chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(1);
  await stillTranscribing();

  // Let the engine finish: one run, one set of lines, one summary, every byte kept.
  writeFileSync(hold, "");
  await expect.poll(async () => (await host.invoke("get_latest_summary", { meetingId }))?.body ?? "", { timeout: 90_000 }).toContain(TLDR);
  const lines = await host.invoke("storage_get_transcript_lines", { meetingId });
  const texts = lines.map((l) => l.text.trim());
  expect(texts.length).toBeGreaterThan(0);
  expect(new Set(texts).size).toBe(texts.length);
  expect(await host.invoke("list_transcript_lines", { meetingId })).toHaveLength(lines.length);
  expect(fullRuns(meetingId)).toBe(1);
  expect((await host.invoke("storage_get_summary", { meetingId })).tldr).toBe(TLDR);
  expect(asked.summaries).toBe(1);
  expect(asking).toEqual({ a: 0, b: 0 });
  expect((await host.invoke("storage_get_meeting", { id: meetingId })).status).toBe("completed");
  const kept = statSync(join(host.home, "home", ".local", "share", "Quorlen", "recordings", `${meetingId}.webm`)).size;
  expect(kept).toBe(sentA.bytes);
  expect(errors).toEqual([]);
  await one.close();
  await other.close();
});
