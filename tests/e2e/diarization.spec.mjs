// Telling speakers apart end to end: the real worker with generated models separates a two-voice
// recording in the real headless program; the user names the voices and confirms, sees the names
// on the transcript, and a second meeting with the same voices is offered those names.
import { test, expect } from "./playwright.mjs";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, symlinkSync } from "node:fs";
import { dirname, join } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import { startHeadless } from "./headless_host.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, "..", "..");

// A low voice, a high voice, the low voice again, as WebM/Opus.
function makeRecording() {
  const dir = mkdtempSync(join(tmpdir(), "quorlen-e2e-voices-"));
  const run = (cmd, args) => execFileSync(cmd, args, { stdio: "ignore" });
  const p = (n) => join(dir, n);
  run("espeak-ng", ["-v", "en-us", "-w", p("a1.wav"), "We agreed on the budget for the launch next month."]);
  run("espeak-ng", ["-v", "en-gb", "-w", p("b1.wav"), "The schedule moves to next week after the review, and the venue stays the same."]);
  run("espeak-ng", ["-v", "en-us", "-w", p("a2.wav"), "Then I will send the notes to everyone tomorrow."]);
  run("sox", [p("a1.wav"), p("a1l.wav"), "lowpass", "900"]);
  run("sox", [p("b1.wav"), p("b1h.wav"), "highpass", "2200"]);
  run("sox", [p("a2.wav"), p("a2l.wav"), "lowpass", "900"]);
  run("sox", ["-n", "-r", "22050", "-c", "1", p("s.wav"), "trim", "0", "1"]);
  run("sox", [p("a1l.wav"), p("s.wav"), p("b1h.wav"), p("s.wav"), p("a2l.wav"), "-r", "16000", "-c", "1", "-b", "16", p("talk.wav")]);
  run("ffmpeg", ["-y", "-v", "error", "-i", p("talk.wav"), "-c:a", "libopus", "-f", "webm", p("talk.webm")]);
  return p("talk.webm");
}

let host;
let recording;
test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  recording = makeRecording();
  host = await startHeadless();
  const dataHome = join(host.home, "home", ".local", "share");
  const app = join(dataHome, "com.quorlen.app");
  const worker = join(app, "native", "diarization");
  mkdirSync(worker, { recursive: true });
  copyFileSync(join(source, "native", "diarization", "diarize.js"), join(worker, "diarize.js"));
  symlinkSync(join(source, "third_party", "node_modules"), join(worker, "node_modules"));
  mkdirSync(join(app, "models"), { recursive: true });
  execFileSync("/usr/bin/python3", [join(source, "tests", "fixtures", "diarization", "make_models.py"), join(app, "models")], { cwd: app });
  const recordings = join(dataHome, "Quorlen", "recordings");
  mkdirSync(recordings, { recursive: true });
  for (const [id, title] of [["meet-one", "Budget review"], ["meet-two", "Budget follow-up"]]) {
    await host.invoke("storage_save_meeting", { meeting: { id, title, createdAt: Date.now(), duration: 10, status: "completed", participants: [] } });
    const lines = [[200, "We agreed on the budget."], [4000, "The schedule moves."], [9600, "I will send the notes."]];
    for (const [i, [timestamp, text]] of lines.entries())
      await host.invoke("storage_save_transcript_line", { line: { id: `${id}-${i}`, meetingId: id, speakerId: null, text, timestamp, isFinal: true } });
    copyFileSync(recording, join(recordings, `${id}.webm`));
  }
});

test.afterAll(async () => {
  await host?.stop();
});

test("identify, name and confirm speakers; the next meeting suggests the names, and a meeting identified again keeps its names and one speaker per voice", async ({ page }) => {
  test.setTimeout(180_000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/meetings/meet-one`);
  const panel = page.locator('[data-panel="speakers"]');
  await expect(panel.getByTestId("identify-speakers")).toBeEnabled({ timeout: 30_000 });
  await panel.getByTestId("identify-speakers").click();

  const clusters = panel.getByTestId("speaker-cluster");
  await expect(clusters).toHaveCount(2, { timeout: 60_000 });
  await expect(clusters.first()).toContainText("We agreed on the budget.");
  await expect(clusters.first()).toContainText("I will send the notes.");
  await clusters.nth(0).getByTestId("speaker-name-input").fill("Alice");
  await clusters.nth(1).getByTestId("speaker-name-input").fill("Bob");
  await panel.getByTestId("confirm-speakers").click();
  await expect(panel.getByTestId("speaker-clusters")).toHaveCount(0);
  await expect(panel.getByTestId("speaker-name")).toHaveText(["Alice", "Bob"]);
  const lines = page.getByTestId("transcript-line");
  await expect(lines.nth(0)).toContainText("Alice:");
  await expect(lines.nth(1)).toContainText("Bob:");
  await expect(lines.nth(2)).toContainText("Alice:");

  await page.goto(`${host.base}/#/meetings/meet-two`);
  await expect(panel.getByTestId("identify-speakers")).toBeEnabled({ timeout: 30_000 });
  await panel.getByTestId("identify-speakers").click();
  await expect(clusters).toHaveCount(2, { timeout: 60_000 });
  await expect(clusters.nth(0).getByTestId("speaker-name-input")).toHaveValue("Alice");
  await expect(clusters.nth(1).getByTestId("speaker-name-input")).toHaveValue("Bob");
  // Pre-labelled before any confirmation: the transcript already carries the remembered names.
  await expect(page.getByTestId("transcript-line").nth(1)).toContainText("Bob:");

  await page.goto(`${host.base}/#/settings/voice`);
  await page.getByTestId("forget-voices").click();
  await expect(page.getByTestId("forget-result")).toHaveText("Forgot 2 remembered voices.");

  // The first meeting identified again with no voice remembered: the run's new speakers are
  // offered the names their lines had, and confirming keeps them.
  await page.goto(`${host.base}/#/meetings/meet-one`);
  await expect(panel.getByTestId("speaker-name")).toHaveText(["Alice", "Bob"], { timeout: 30_000 });
  await panel.getByTestId("identify-speakers").click();
  await expect(clusters).toHaveCount(2, { timeout: 60_000 });
  await expect(panel.getByTestId("suggested-name")).toHaveCount(0);
  await expect(clusters.nth(0).getByTestId("speaker-name-input")).toHaveValue("Alice");
  await expect(clusters.nth(1).getByTestId("speaker-name-input")).toHaveValue("Bob");
  await panel.getByTestId("confirm-speakers").click();
  await expect(panel.getByTestId("speaker-clusters")).toHaveCount(0);
  await expect(panel.getByTestId("speaker-name")).toHaveText(["Alice", "Bob"]);
  await expect(lines.nth(1)).toContainText("Bob:");
  // Identified and confirmed twice: one participant and one speaker per voice, in the meeting
  // store and in the records.
  const names = (rows) => rows.map((r) => r.name).sort();
  expect(names((await host.invoke("storage_get_meeting", { id: "meet-one" })).participants)).toEqual(["Alice", "Bob"]);
  expect(names(await host.invoke("db_get_speakers", { meetingId: "meet-one" }))).toEqual(["Alice", "Bob"]);
  expect(errors).toEqual([]);
});
