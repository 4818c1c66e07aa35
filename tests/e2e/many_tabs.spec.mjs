// Five tabs of one browser on one program, while a stopped recording's transcription runs for 20 s.
// A browser opens at most six connections to a host and every tab holds one for its event stream:
// a tab that held a request open for the run starved the others (Stop, audio slices, views waited
// for a free connection). No tab holds one now: every call of every tab ends soon, a tab that does
// not show the meeting asks for no transcription at all, and Stop, a slice and the views answer
// while the run is still held: with a tab holding a request for it, they waited for its end. How
// long they took is printed, not judged (a loaded machine sets that). A second tab that presses Transcribe during the
// stop, and one opened during the run, join the program's run: one engine run, one set of lines.
// The stand-in whisper tool holds its run until the test lets it go.
import { test, expect } from "./playwright.mjs";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { installWhisperStub, startHeadless } from "./headless_host.mjs";
import { fakeMicrophone, makeSpeech } from "./speech.mjs";

const RUN_MS = 20_000;

const speech = makeSpeech(["We agreed on the budget for the launch next month.", "I will send the plan tomorrow."]);
test.use({ launchOptions: fakeMicrophone(speech) });

let host;
let hold;
let runs;

test.beforeAll(async () => {
  const scratch = join(process.env.QUORLEN_E2E_OUT || "/tmp", `many-tabs-${process.pid}`);
  mkdirSync(scratch, { recursive: true });
  hold = join(scratch, "release-the-engine");
  runs = join(scratch, "whisper-runs.log");
  rmSync(hold, { force: true });
  rmSync(runs, { force: true });
  host = await startHeadless({ env: { WHISPER_STUB_HOLD: hold, WHISPER_STUB_LOG: runs } });
  await installWhisperStub(host);
});

test.afterAll(async () => {
  if (hold) writeFileSync(hold, "");
  await host?.stop();
});

// The whisper tool's full runs of a meeting (live passes read "_partial" files).
const fullRuns = (meetingId) => (existsSync(runs) ? readFileSync(runs, "utf8").split("\n") : [])
  .filter((l) => l.includes(`${meetingId}.wav`) && !l.includes("_partial")).length;

// A tab of the one browser, with the calls it has under way and every call it made.
async function openTab(context, errors) {
  const page = await context.newPage();
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  page.on("pageerror", (e) => errors.push(String(e)));
  const calls = { pending: new Set(), made: [] };
  page.on("request", (r) => {
    if (!r.url().includes("/invoke/")) return;
    calls.pending.add(r);
    calls.made.push(r.url().split("/invoke/")[1]);
  });
  for (const ended of ["requestfinished", "requestfailed"]) page.on(ended, (r) => calls.pending.delete(r));
  return { page, calls };
}

async function goto(tab, hash) {
  const listening = tab.page.waitForResponse((r) => r.url().endsWith("/events") && r.status() === 200);
  await tab.page.goto(`${host.base}/${hash}`);
  await listening;
}

async function meetingNamed(title) {
  const meetings = await host.invoke("storage_get_meetings", { limit: 50, offset: 0 });
  return meetings.find((m) => m.title === title)?.id;
}

// From a click to the answer of the call it makes.
async function clickToAnswer(page, locator, command) {
  const answered = page.waitForResponse((r) => r.url().endsWith(`/invoke/${command}`), { timeout: 60_000 });
  const at = Date.now();
  await locator.click();
  const r = await answered;
  expect(r.status()).toBe(200);
  return Date.now() - at;
}

// Opens a view and waits until it shows and every call it made has been answered.
async function openView(tab, hash, testId) {
  const before = new Set(tab.calls.pending);
  const at = Date.now();
  await tab.page.evaluate((h) => { location.hash = h; }, hash);
  await expect(tab.page.getByTestId(testId)).toBeVisible({ timeout: 60_000 });
  await expect.poll(() => [...tab.calls.pending].filter((r) => !before.has(r)).length, { timeout: 60_000 }).toBe(0);
  return Date.now() - at;
}

// The calls a tab still has under way once its calls of the moment had time to be answered.
async function heldBy(tab) {
  for (let i = 0; i < 50 && tab.calls.pending.size; i++) await tab.page.waitForTimeout(200);
  return [...tab.calls.pending].map((r) => r.url().split("/invoke/")[1]);
}

async function startRecording(tab, title) {
  await tab.page.getByLabel("Meeting title").fill(title);
  await tab.page.getByTestId("record-now").click();
  await expect(tab.page.getByTestId("recording-bar")).toBeVisible({ timeout: 90_000 });
}

// The audio slices a tab had answered, and how long each took from sent to answered.
function slices(page) {
  const s = { answered: 0, ms: [] };
  page.on("requestfinished", async (r) => {
    if (!r.url().endsWith("/invoke/audio_write_chunk")) return;
    const res = await r.response();
    if (res?.status() !== 200) return;
    s.answered++;
    const t = r.timing();
    s.ms.push(Math.round(t.responseEnd));
  });
  return s;
}

async function oneSetOfLines(meetingId) {
  const lines = await host.invoke("storage_get_transcript_lines", { meetingId });
  const texts = lines.map((l) => l.text.trim());
  expect(texts.length).toBeGreaterThan(0);
  expect(new Set(texts).size).toBe(texts.length);
  expect(await host.invoke("list_transcript_lines", { meetingId })).toHaveLength(lines.length);
  return lines.length;
}

test("five tabs: while a 20 s transcription runs, no tab holds a request for it and Stop, a slice and every view answer promptly", async ({ browser }) => {
  test.setTimeout(300_000);
  rmSync(hold, { force: true });
  const errors = [];
  const context = await browser.newContext();
  const tabs = [];
  for (let i = 0; i < 5; i++) tabs.push(await openTab(context, errors));
  const [recorder, watcher, board, lister, other] = tabs;
  await goto(recorder, "#/meetings");
  await startRecording(recorder, "Five tabs");
  const sent = slices(recorder.page);
  await expect.poll(() => sent.answered, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);
  const meetingId = await meetingNamed("Five tabs");
  await goto(watcher, `#/meetings/${meetingId}`);
  await expect(watcher.page.getByTestId("recording-elsewhere")).toBeVisible();
  await goto(board, "#/tasks");
  await goto(lister, "#/meetings");
  await goto(other, "#/calendar");

  const times = {};
  times.stop = await clickToAnswer(recorder.page, recorder.page.getByTestId("stop-recording"), "audio_stop_requested");
  await expect.poll(() => fullRuns(meetingId), { timeout: 90_000 }).toBe(1);
  const runStarted = Date.now();
  // The tabs that show the meeting show its run; they asked for it with a call that ended at once.
  for (const tab of [recorder, watcher]) await expect(tab.page.getByTestId("transcription-progress")).toBeVisible({ timeout: 30_000 });
  const held = [];
  for (const tab of tabs) held.push(...await heldBy(tab));
  const asking = /^transcription_(start|retranscribe_full)$/;
  const askedOffPage = [board, lister, other].flatMap((tab) => tab.calls.made.filter((c) => asking.test(c)));

  // While the run is held: a new recording's slices and Stop, and the views of the other tabs.
  await startRecording(lister, "Beside the run");
  const besideSent = slices(lister.page);
  await expect.poll(() => besideSent.answered, { timeout: 30_000 }).toBeGreaterThanOrEqual(2);
  times.slices = besideSent.ms.slice();
  times.stopBeside = await clickToAnswer(lister.page, lister.page.getByTestId("stop-recording"), "audio_stop_requested");
  times.views = {};
  for (const [tab, hash, testId] of [[board, "#/meetings", "meetings-view"], [board, "#/tasks", "tasks-view"], [other, "#/memory", "memory-view"],
    [other, "#/notes", "notes-view"], [other, "#/calendar", "calendar-view"]])
    times.views[`${hash}`] = await openView(tab, hash, testId);
  const beside = await meetingNamed("Beside the run");
  // All of it was answered while the engine was still held: none of it waited for the run.
  expect(existsSync(hold)).toBe(false);
  expect(await host.invoke("storage_get_transcript_lines", { meetingId })).toEqual([]);
  expect(fullRuns(meetingId)).toBe(1);

  // The run lasts 20 s, then ends: one engine run and one set of lines for each meeting.
  const left = RUN_MS - (Date.now() - runStarted);
  if (left > 0) await recorder.page.waitForTimeout(left);
  const runMs = Date.now() - runStarted;
  writeFileSync(hold, "");
  await expect(watcher.page.getByTestId("transcript-line").first()).toBeVisible({ timeout: 90_000 });
  await expect(watcher.page.getByTestId("transcription-progress")).toHaveCount(0);
  await expect.poll(() => fullRuns(beside), { timeout: 90_000 }).toBe(1);
  await expect.poll(async () => (await host.invoke("storage_get_transcript_lines", { meetingId: beside })).length, { timeout: 90_000 }).toBeGreaterThan(0);
  const lines = await oneSetOfLines(meetingId);
  await oneSetOfLines(beside);
  expect(fullRuns(meetingId)).toBe(1);
  expect(fullRuns(beside)).toBe(1);

  console.log(`[five tabs] requests held during the run: ${JSON.stringify(held)}; asked for by tabs not showing the meeting: ${JSON.stringify(askedOffPage)}`);
  console.log(`[five tabs] run held ${runMs} ms; Stop answered ${times.stop} ms after the click, the second recording's Stop ${times.stopBeside} ms; ` +
    `slices answered in ${times.slices.join("/")} ms; views ${JSON.stringify(times.views)} ms; engine runs 1 and ${lines} lines`);
  expect(held).toEqual([]);
  expect(askedOffPage).toEqual([]);
  expect(errors).toEqual([]);
  await context.close();
});

test("a second tab's Transcribe during the stop, and a tab opened during the run, join the program's run", async ({ browser }) => {
  test.setTimeout(300_000);
  rmSync(hold, { force: true });
  const errors = [];
  const context = await browser.newContext();
  const recorder = await openTab(context, errors);
  const second = await openTab(context, errors);
  await goto(recorder, "#/meetings");
  await startRecording(recorder, "Pressed twice");
  const sent = slices(recorder.page);
  await expect.poll(() => sent.answered, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);
  const meetingId = await meetingNamed("Pressed twice");
  await goto(second, `#/meetings/${meetingId}`);
  await expect(second.page.getByTestId("recording-elsewhere")).toBeVisible();

  // The second tab presses Transcribe once the first tab's Stop is in: its call is answered at
  // once and joins the program's transcription of the stop.
  await clickToAnswer(recorder.page, recorder.page.getByTestId("stop-recording"), "audio_stop_requested");
  const pressed = await clickToAnswer(second.page, second.page.getByRole("button", { name: "Transcribe", exact: true }), "transcription_start");
  await expect.poll(() => fullRuns(meetingId), { timeout: 90_000 }).toBe(1);
  await expect(second.page.getByTestId("transcription-progress")).toBeVisible();

  // A tab opened (as a duplicated tab is) while the run goes on shows it, with nothing to press.
  const late = await openTab(context, errors);
  await goto(late, `#/meetings/${meetingId}`);
  await expect(late.page.getByTestId("transcription-progress")).toBeVisible({ timeout: 30_000 });
  await expect(late.page.getByRole("button", { name: "Transcribe", exact: true })).toBeDisabled();
  await expect(late.page.getByRole("button", { name: "Re-transcribe all" })).toBeDisabled();
  for (const tab of [recorder, second, late]) await expect.poll(() => tab.calls.pending.size, { timeout: 10_000 }).toBe(0);

  writeFileSync(hold, "");
  for (const tab of [second, late]) await expect(tab.page.getByTestId("transcript-line").first()).toBeVisible({ timeout: 90_000 });
  const lines = await oneSetOfLines(meetingId);
  expect(fullRuns(meetingId)).toBe(1);
  // Its press and its answer to the stop's "transcription:auto_start" both joined the one run.
  const asked = second.calls.made.filter((c) => c === "transcription_start").length;
  expect(asked).toBeGreaterThanOrEqual(1);
  console.log(`[second tab] Transcribe answered ${pressed} ms after the press; the tab asked ${asked} times; ` +
    `engine runs ${fullRuns(meetingId)}, ${lines} lines stored once`);
  expect(errors).toEqual([]);
  await context.close();
});
