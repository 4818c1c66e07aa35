// The whole road of a recorded meeting through the window, from a fresh home: the first run with a
// loopback Ollama-style server, a recording from chromium's fake microphone, its transcript from
// the stand-in whisper tool, its speakers from the real worker on generated models (named by the
// user), the summary that follows by itself, its action item on the task board, a memory question
// about what one speaker said, answered from the program's own tagging, and a recording whose
// window is reloaded. The walk is one test made of steps, each a function below it.
import { test, expect } from "./playwright.mjs";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, symlinkSync } from "node:fs";
import { dirname, join } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import { startHeadless } from "./headless_host.mjs";
import { firstRunWithOllama, startOllamaServer } from "./ollama.mjs";
import { fakeMicrophone, makeSpeech } from "./speech.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, "..", "..");
const fixtures = join(source, "tests", "fixtures");
const out = process.env.QUORLEN_E2E_OUT || join(tmpdir(), "quorlen-e2e");
const MODEL = "qwen2.5:0.5b";
const ACTION = "Send the launch plan to the team";
const QUESTION = "What did Alice say?";

const speech = makeSpeech(["We agreed on the budget for the launch next month.", "I will send the launch plan to the team tomorrow."],
  [["lowpass", "900"], ["highpass", "2200"]]);
test.use({ launchOptions: fakeMicrophone(speech) });

// An Ollama-style server: its model list, and chat answers by what is asked: a summary; tags for
// a passage, from the candidates its prompt lists; a re-ranking of the tags its prompt lists; and
// an answer to the question that quotes what the passages in its prompt give Alice to say.
const asked = [];
function answerFor(text) {
  if (text.includes("Summarise this meeting")) {
    asked.push("summary");
    return JSON.stringify({ tldr: "Budget agreed for the launch", keyPoints: ["The budget is agreed"],
      actionItems: [{ owner: "Sam", action: ACTION, dueDate: "tomorrow" }], decisions: ["Launch next month"] });
  }
  if (text.includes(QUESTION)) {
    asked.push("question");
    const said = text.match(/Alice: (.*?)(?= \S+: |\n|$)/);
    return said ? `Alice said “${said[1].trim()}” [1].` : "Nobody called Alice is in what I was given.";
  }
  const listed = [...text.matchAll(/- id: ([^,\s]+),/g)].map((m) => m[1]);
  if (listed.length) {
    asked.push("tags");
    return JSON.stringify({ tags: listed.map((id) => ({ id, strength: 0.9, rationale: "mentioned" })) });
  }
  const ranked = [...text.matchAll(/^id: (\S+)$/gm)].map((m) => m[1]);
  asked.push(ranked.length ? "rerank" : "other");
  return JSON.stringify({ tags: ranked.map((id) => ({ id, relevance: 0.9 })) });
}

function startOllama() {
  return startOllamaServer(["llama3.2:1b", MODEL], (request, text, res) => {
    // Held: no answer comes until the program that asked has ended.
    if (summaries.held && text.includes("Summarise this meeting")) {
      summaries.waiting.push(res);
      summaries.arrived?.();
      return null;
    }
    return answerFor(text);
  });
}

let host;
let ollama;
// Summary requests the server holds unanswered while `held` is set.
const summaries = { held: false, waiting: [], arrived: null };
test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  ollama = await startOllama();
  host = await startHeadless({ fresh: true });
  // What a user's machine has installed: the speech tool and its model, the speaker worker with
  // its two models, and the memory's sentence model (small generated stand-ins of each).
  const dataHome = join(host.home, "home", ".local", "share");
  const app = join(dataHome, "com.quorlen.app");
  mkdirSync(join(app, "native", "whisper", "bin"), { recursive: true });
  mkdirSync(join(app, "models"), { recursive: true });
  copyFileSync(join(fixtures, "recording", "whisper-cli"), join(app, "native", "whisper", "bin", "whisper-cli"));
  copyFileSync(join(fixtures, "recording", "ggml-base.en.bin"), join(app, "models", "ggml-base.en.bin"));
  const worker = join(app, "native", "diarization");
  mkdirSync(worker, { recursive: true });
  copyFileSync(join(source, "native", "diarization", "diarize.js"), join(worker, "diarize.js"));
  symlinkSync(join(source, "third_party", "node_modules"), join(worker, "node_modules"));
  execFileSync("/usr/bin/python3", [join(fixtures, "diarization", "make_models.py"), join(app, "models")], { cwd: app });
  const embedding = join(host.home, "home", "Hesmara", "native", "onnx", "all-MiniLM-L6-v2");
  mkdirSync(embedding, { recursive: true });
  for (const file of ["model.onnx", "tokenizer.json"]) copyFileSync(join(out, "tests", "memory", "models", "good", file), join(embedding, file));
});

test.afterAll(async () => {
  await host?.stop();
  await new Promise((r) => (ollama ? ollama.close(r) : r()));
});

test("a recorded meeting goes from the microphone to the board and the memory", async ({ page }) => {
  test.setTimeout(280_000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/`);

  await firstRun(page);
  await memoryVocabulary(page);
  await recordLaunchReview(page);
  await nameSpeakers(page);
  await summaryAndBoard(page);
  await askWhatAliceSaid(page);
  // Last: its meeting gets a summary of its own.
  await reloadWhileRecording(page);

  expect(asked).toContain("summary");
  expect(asked).toContain("tags");
  expect(errors).toEqual([]);
});

// The first run, with the local server.
async function firstRun(page) {
  await firstRunWithOllama(page, `http://127.0.0.1:${ollama.address().port}`, MODEL, 2);
}

// The memory's words, made in the memory profile. The stand-in sentence model only counts shared
// words, so the tag is named after what the stand-in whisper tool hears.
async function memoryVocabulary(page) {
  await page.getByRole("link", { name: "Memory profile" }).first().click();
  const interest = page.getByTestId("interest-add");
  await interest.getByLabel("Interest name").fill("Meetings");
  await interest.getByLabel("Interest description").fill("What is said in meetings");
  await interest.getByRole("button", { name: "Add interest" }).click();
  await expect(page.getByTestId("interest-row")).toHaveCount(1);
  const tag = page.getByTestId("tag-add");
  await tag.getByLabel("Tag name").fill("Spoken words");
  await tag.getByLabel("Tag description").fill("spoken words");
  await tag.getByRole("button", { name: "Add tag" }).click();
  await expect(page.getByTestId("tag-row")).toHaveCount(1);
}

// Record: the control turns busy at once, the live text shows, and the stored transcript replaces it.
async function recordLaunchReview(page) {
  await page.getByRole("link", { name: "Meetings" }).first().click();
  await page.getByLabel("Meeting title").fill("Launch review");
  // Pressed twice at once, before the page can draw the busy control, it starts one meeting. Both
  // presses land in one task, so the second cannot miss the control.
  await page.getByTestId("record-now").evaluate((button) => { button.click(); button.click(); });
  await expect(page.getByTestId("meeting-view").locator("h1")).toHaveText("Launch review", { timeout: 90_000 });
  const listed = await host.invoke("storage_get_meetings", { limit: 100, offset: 0 });
  expect(listed.filter((m) => m.title === "Launch review")).toHaveLength(1);
  await expect(page.getByTestId("recording-bar")).toBeVisible();
  // The keyboard is where the next step is: on Stop while recording, on the start button after.
  await expect(page.getByTestId("stop-recording")).toBeFocused();
  await expect(page.getByTestId("partial-lines")).toContainText("spoken words", { timeout: 60_000 });
  // Both voices have talked long enough to be told apart once the speech (6.4 s, looped by the
  // browser) has run twice.
  await expect(page.getByTestId("recording-clock")).toHaveText(/^0:(1[4-9]|[2-5]\d)$/, { timeout: 40_000 });
  await page.getByTestId("stop-recording").click();
  await expect(page.getByTestId("start-recording")).toBeFocused();

  await expect(page.getByTestId("transcript-line").first()).toContainText("spoken words 1", { timeout: 60_000 });
  await expect(page.getByTestId("partial-lines")).toHaveCount(0);
}

// The speakers the separation found are named: as many speakers as voices, by their names.
async function nameSpeakers(page) {
  const panel = page.locator('[data-panel="speakers"]');
  const clusters = panel.getByTestId("speaker-cluster");
  await expect(clusters).toHaveCount(2, { timeout: 90_000 });
  await clusters.nth(0).getByTestId("speaker-name-input").fill("Alice");
  await clusters.nth(1).getByTestId("speaker-name-input").fill("Bob");
  await panel.getByTestId("confirm-speakers").click();
  await expect(panel.getByTestId("speaker-clusters")).toHaveCount(0);
  await expect(panel.getByTestId("speaker-name")).toHaveText(["Alice", "Bob"]);
  await expect(page.locator('[data-panel="transcript"]')).toContainText("Alice: spoken words");
}

// The summary that follows by itself, and its action item as a task on the board.
async function summaryAndBoard(page) {
  await expect(page.getByTestId("summary-tldr")).toHaveText("Budget agreed for the launch", { timeout: 90_000 });
  await expect(page.getByTestId("meeting-action")).toContainText(ACTION);
  await page.screenshot({ path: join(out, "e2e_meeting_road.png") });
  await page.getByRole("link", { name: "Tasks" }).first().click();
  // Looked for on the board: the meeting's page, still shown for a moment, names the action too.
  await expect(page.getByTestId("tasks-view").getByText(ACTION)).toBeVisible({ timeout: 30_000 });
}

// The memory took the meeting in again with the names, its own worker tagged the passages, and a
// question about one speaker is answered from them, citing the meeting.
async function askWhatAliceSaid(page) {
  const meetingId = await meetingNamed("Launch review");
  const element = (await host.invoke("list_elements_on_note", { noteId: await noteOf(meetingId) })).find((e) => e.sourceId === meetingId);
  await expect.poll(async () => {
    const chunks = await host.invoke("mem_chunk_tags_for_element", { elementId: element.id });
    return chunks.some((c) => c.textContent.includes("Alice: ") && c.tags.some((t) => t.source === "ai_auto"));
  }, { timeout: 90_000 }).toBe(true);

  await page.getByRole("link", { name: "Memory" }).first().click();
  const ask = page.getByTestId("memory-ask");
  await ask.getByTestId("memory-question").fill(QUESTION);
  await ask.getByTestId("memory-ask-send").click();
  await expect(ask.getByTestId("memory-answer")).toHaveText(/^Alice said “spoken words \d+/, { timeout: 60_000 });
  await expect(ask.getByTestId("memory-source").first()).toContainText("Launch review");
  await page.screenshot({ path: join(out, "e2e_meeting_road_memory.png") });
}

// A reload while recording: the next opening of the meeting closes the recording with its audio,
// says so and offers the transcription, which then gives the transcript.
async function reloadWhileRecording(page) {
  await page.getByRole("link", { name: "Meetings" }).first().click();
  await page.getByLabel("Meeting title").fill("Cut short");
  await page.getByTestId("record-now").click();
  await expect(page.getByTestId("meeting-view").locator("h1")).toHaveText("Cut short", { timeout: 90_000 });
  // A live pass has read what reached the disk.
  await expect(page.getByTestId("partial-lines")).toContainText("spoken words", { timeout: 60_000 });
  await page.reload();

  const notice = page.getByTestId("recording-interrupted");
  await expect(notice).toContainText("cut off before it was stopped", { timeout: 60_000 });
  await expect(page.getByTestId("recording-bar")).toHaveCount(0);
  const meetingId = await meetingNamed("Cut short");
  expect((await host.invoke("storage_get_meeting", { id: meetingId })).status).toBe("interrupted");
  await notice.getByTestId("transcribe-interrupted").click();
  await expect(page.getByTestId("transcript-line").first()).toContainText("spoken words 1", { timeout: 60_000 });
  await expect(notice).toHaveCount(0);
  await expect.poll(async () => (await host.invoke("storage_get_meeting", { id: meetingId })).status).toBe("completed");
}

async function meetingNamed(title) {
  const meetings = await host.invoke("storage_get_meetings", { limit: 10, offset: 0 });
  return meetings.find((m) => m.title === title).id;
}

// ---- The second day: a task edited on the board, the meeting opened again, and the transcript
// re-transcribed keeping a correction. Walks on from the meeting recorded above.
const DESCRIPTION = "Send the launch plan to the whole team by Friday";
const CORRECTION = "We agreed the launch budget";

test("the second day: an edited task, a re-transcription that keeps an edit and a second recording that does not leave one row each, and a meeting left while saving is transcribed", async ({ page }) => {
  test.setTimeout(240_000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/`);
  await page.locator("nav.nav").waitFor();
  const meetingId = await meetingNamed("Launch review");
  const invoked = (command) => page.waitForResponse((r) => r.url().endsWith(`/invoke/${command}`));
  // The meeting's own task, by its id: the first walk's other meeting ("Cut short") may by now have
  // been summarised into a task with the same text.
  const [task] = await host.invoke("list_actions", { meetingId });
  const taskCard = page.locator(`[data-testid="task-card"][data-task-id="${task.id}"]`);
  const openMeeting = () => page.getByTestId("meeting-list").locator(`a[href="#/meetings/${encodeURIComponent(meetingId)}"]`).click();

  // The task's description, typed on the board.
  await page.getByRole("link", { name: "Tasks" }).first().click();
  await taskCard.click();
  const panel = page.getByTestId("task-panel");
  await panel.getByLabel("Description").fill(DESCRIPTION);
  await panel.getByRole("button", { name: "Save", exact: true }).click();
  await expect.poll(async () => (await host.invoke("list_actions", { meetingId })).map((a) => a.body)).toEqual([DESCRIPTION]);

  // The meeting opened again copies its action items to the records once more: still one task.
  await page.getByRole("link", { name: "Meetings" }).first().click();
  const copied = invoked("create_action");
  await openMeeting();
  await copied;
  await expect(page.getByTestId("meeting-action")).toContainText(ACTION);
  expect((await host.invoke("list_actions", { meetingId })).map((a) => [a.id, a.body])).toEqual([[task.id, DESCRIPTION]]);
  await page.getByRole("link", { name: "Tasks" }).first().click();
  await expect(taskCard).toHaveCount(1);

  // A corrected line, then "Re-transcribe all" keeping it: one line per segment, the correction in its place.
  await page.getByRole("link", { name: "Meetings" }).first().click();
  await openMeeting();
  const lines = page.getByTestId("transcript-line");
  await expect(lines.first()).toBeVisible();
  const segments = (await host.invoke("storage_get_transcript_lines", { meetingId })).length;
  await expect(lines).toHaveCount(segments);
  await lines.first().getByTestId("line-text").click();
  await page.getByLabel("Line text").fill(CORRECTION);
  await lines.first().getByRole("button", { name: "Save" }).click();
  await expect(lines.first().getByTestId("line-edited")).toBeVisible();
  await expect(page.getByLabel("Keep my edits")).toBeChecked();
  const retranscribed = invoked("transcription_retranscribe_full");
  await page.getByRole("button", { name: "Re-transcribe all" }).click();
  expect((await retranscribed).status()).toBe(200);
  await expect(page.getByTestId("transcription-progress")).toHaveCount(0);
  await expect(lines).toHaveCount(segments);
  await expect(lines.filter({ hasText: CORRECTION })).toHaveCount(1);
  expect(await host.invoke("list_transcript_lines", { meetingId })).toHaveLength(segments);
  await page.screenshot({ path: join(out, "e2e_meeting_road_second_day.png") });

  // Recorded once more: the window asks first, and the new recording's transcript takes the old
  // one's place instead of a second set of lines beside it. The correction was made on the old
  // recording's words, so it goes with them.
  await page.getByTestId("start-recording").click();
  await page.getByTestId("record-again-dialog").getByRole("button", { name: "Keep the recording" }).click();
  await expect(page.getByTestId("recording-bar")).toHaveCount(0);
  await page.getByTestId("start-recording").click();
  await page.getByTestId("record-again").click();
  await expect(page.getByTestId("partial-lines")).toContainText("spoken words", { timeout: 60_000 });
  const summaryBefore = await host.invoke("llm_summary_status", { meetingId });
  const again = page.waitForResponse((r) => /\/invoke\/transcription_(start|retranscribe_full)$/.test(r.url()));
  await page.getByTestId("stop-recording").click();
  expect((await again).status()).toBe(200);
  await expect(page.getByTestId("transcription-progress")).toHaveCount(0);
  const stored = await host.invoke("storage_get_transcript_lines", { meetingId });
  const texts = stored.map((l) => l.text.trim());
  expect(new Set(texts).size).toBe(texts.length);
  expect(texts.filter((t) => t === CORRECTION)).toHaveLength(0);
  expect(stored.filter((l) => l.edited)).toEqual([]);
  await expect(lines).toHaveCount(stored.length);
  await expect(lines.filter({ hasText: CORRECTION })).toHaveCount(0);
  await expect.poll(async () => (await host.invoke("list_transcript_lines", { meetingId })).length).toBe(stored.length);

  // A meeting stopped and left at once, while its recording is still being saved: it is
  // transcribed all the same, and its page shows the transcript.
  await page.getByRole("link", { name: "Meetings" }).first().click();
  await page.getByLabel("Meeting title").fill("Left at once");
  await page.getByTestId("record-now").click();
  await expect(page.getByTestId("meeting-view").locator("h1")).toHaveText("Left at once", { timeout: 90_000 });
  await expect(page.getByTestId("partial-lines")).toContainText("spoken words", { timeout: 60_000 });
  await page.getByTestId("stop-recording").click();
  await page.getByRole("link", { name: "Meetings" }).first().click();
  const left = await meetingNamed("Left at once");
  await expect.poll(async () => (await host.invoke("storage_get_transcript_lines", { meetingId: left })).length, { timeout: 60_000 }).toBeGreaterThan(0);
  await page.getByTestId("meeting-list").locator(`a[href="#/meetings/${encodeURIComponent(left)}"]`).click();
  await expect(page.getByTestId("transcript-line").first()).toContainText("spoken words 1");
  await expect(page.getByTestId("partial-lines")).toHaveCount(0);
  // The program's own summaries of both stops have ended, so the next walk counts only its own.
  await summaryEnded(meetingId, summaryBefore);
  await summaryEnded(left, null);
  expect(errors).toEqual([]);
});

// The program's summary of a meeting's last stop has ended (its status changed from `before`).
async function summaryEnded(meetingId, before) {
  await expect.poll(async () => {
    const now = await host.invoke("llm_summary_status", { meetingId });
    return ["done", "failed"].includes(now.state) && now.at !== before?.at;
  }, { timeout: 120_000 }).toBe(true);
}

// ---- After Stop, the rest is the program's: a window reloaded as soon as the stop reaches the
// program (before the recording's last audio), and a window closed while its meeting is being
// transcribed, with the program started again, both leave the meeting transcribed, summarised
// once (in the store, the records and the memory) with no click, and never called cut off.
test("after Stop the program finishes the meeting whatever the window does", async ({ page, context }) => {
  test.setTimeout(280_000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/`);
  await page.locator("nav.nav").waitFor();

  // Reloaded at once.
  const first = summaryCalls();
  await recordMeeting(page, "Reloaded at once");
  const stopAsked = page.waitForResponse((r) => r.url().endsWith("/invoke/audio_stop_requested"));
  await page.getByTestId("stop-recording").click();
  expect((await stopAsked).status()).toBe(200);
  await page.reload();
  const reloaded = await meetingNamed("Reloaded at once");
  await expect(page.getByTestId("transcript-line").first()).toContainText("spoken words 1", { timeout: 90_000 });
  await expectFinished(reloaded, first);
  await expect(page.getByTestId("recording-interrupted")).toHaveCount(0);

  // Closed once the meeting is transcribed and its summary asked for, and the program ends as in
  // a crash before the answer comes, then starts again.
  const second = summaryCalls();
  await recordMeeting(page, "Closed while transcribing");
  summaries.held = true;
  const asking = new Promise((r) => (summaries.arrived = r));
  await page.getByTestId("stop-recording").click();
  await asking;
  const closed = await meetingNamed("Closed while transcribing");
  // The page shows the program's own summary while it is made (the page asks for none itself).
  await expect(page.getByTestId("summary-progress")).toContainText("Summarising the meeting automatically");
  await page.close();
  // Only the ended program's call is dropped: the started one asks again as soon as it is up,
  // maybe before the restart is seen here, and gets its answer.
  const unanswered = summaries.waiting.splice(0);
  summaries.held = false;
  host = await host.restart("SIGKILL");
  for (const res of unanswered) res.destroy();
  await expectFinished(closed, second);
  const next = await context.newPage();
  next.on("pageerror", (e) => errors.push(String(e)));
  await next.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await next.goto(`${host.base}/#/meetings/${closed}`);
  await expect(next.getByTestId("transcript-line").first()).toContainText("spoken words 1");
  await expect(next.getByTestId("summary-tldr")).toHaveText("Budget agreed for the launch");
  await expect(next.getByTestId("recording-interrupted")).toHaveCount(0);
  expect(summaryCalls()).toBe(second + 1);
  expect(errors).toEqual([]);
});

async function recordMeeting(page, title) {
  await page.getByRole("link", { name: "Meetings" }).first().click();
  await page.getByLabel("Meeting title").fill(title);
  await page.getByTestId("record-now").click();
  await expect(page.getByTestId("meeting-view").locator("h1")).toHaveText(title, { timeout: 90_000 });
  await expect(page.getByTestId("partial-lines")).toContainText("spoken words", { timeout: 60_000 });
}

// The meeting is completed with its transcript, one summary call was made for it, and the summary
// reached the meeting records and the memory's passages of the meeting.
async function expectFinished(meetingId, summariesBefore) {
  await expect.poll(async () => (await host.invoke("storage_get_transcript_lines", { meetingId })).length, { timeout: 90_000 }).toBeGreaterThan(0);
  await expect.poll(async () => (await host.invoke("get_latest_summary", { meetingId }))?.body ?? "", { timeout: 90_000 })
    .toContain("Budget agreed for the launch");
  expect((await host.invoke("storage_get_summary", { meetingId })).tldr).toBe("Budget agreed for the launch");
  expect((await host.invoke("storage_get_meeting", { id: meetingId })).status).toBe("completed");
  const element = (await host.invoke("list_elements_on_note", { noteId: await noteOf(meetingId) })).find((e) => e.sourceId === meetingId);
  await expect.poll(async () => (await host.invoke("mem_chunk_tags_for_element", { elementId: element.id }))
    .filter((c) => c.textContent.includes("Budget agreed for the launch")).length, { timeout: 60_000 }).toBeGreaterThan(0);
  expect(summaryCalls()).toBe(summariesBefore + 1);
}

const summaryCalls = () => asked.filter((a) => a === "summary").length;

// The note a meeting stands on.
async function noteOf(meetingId) {
  const notes = await host.invoke("nc_search_notes_for_linking", { query: "", limit: 100 });
  for (const n of notes) {
    const elements = await host.invoke("list_elements_on_note", { noteId: n.id });
    if (elements.some((e) => e.sourceId === meetingId && e.elementType === "meeting")) return n.id;
  }
  throw new Error(`no note holds meeting ${meetingId}`);
}
