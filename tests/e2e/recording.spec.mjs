// A recorded meeting end to end: chromium's fake microphone plays speech made by espeak-ng, the
// real headless program records it and runs the stand-in whisper tool: partial text while
// recording, the stored lines after stopping, a corrected line kept over a reload, and a
// re-transcription of one line and of the whole meeting. Then the page of a program that quits
// during a recording and is started again: the page records on and carries the same recording on.
import { test, expect } from "./playwright.mjs";
import { statSync } from "node:fs";
import { join } from "node:path";
import { installWhisperStub, startHeadless } from "./headless_host.mjs";
import { onPortOutsideEphemeral } from "./ports.mjs";
import { fakeMicrophone, makeSpeech } from "./speech.mjs";

const speech = makeSpeech(["We agreed on the budget for the launch next month.", "The schedule moves to the week after, with two more reviews."]);
test.use({ launchOptions: fakeMicrophone(speech) });

let host;
test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  // At an address of its own that it keeps when it is started again: outside the ephemeral range,
  // so no connection's local end takes it while the program is away.
  host = await onPortOutsideEphemeral((port) => startHeadless({ port }));
  await installWhisperStub(host);
});

test.afterAll(async () => {
  await host?.stop();
});

test("record, see partial text, stop, see the lines, correct one, reload, re-transcribe", async ({ page }) => {
  test.setTimeout(240_000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/meetings`);
  await page.locator("nav.nav").waitFor();
  await page.getByLabel("Meeting title").fill("Recorded review");
  await page.getByRole("button", { name: "Record now" }).click();
  // The microphone and the speech detector take a while to start (the detector compiles its model).
  await expect(page.getByTestId("meeting-view").locator("h1")).toHaveText("Recorded review", { timeout: 90_000 });

  // A live pass runs at least four seconds in; its text shows while the recording goes on.
  // The run shares the machine with the whole suite: the live pass and the transcription after the
  // stop each get a minute.
  await expect(page.locator(".line.partial").first()).toContainText("spoken words", { timeout: 60_000 });
  await page.getByRole("button", { name: "Stop" }).click();

  const lines = page.getByTestId("transcript-line");
  await expect(lines.first()).toContainText("spoken words 1", { timeout: 60_000 });
  const count = await lines.count();
  expect(count).toBeGreaterThanOrEqual(2);

  await lines.first().getByTestId("line-text").click();
  await page.getByLabel("Line text").fill("We agreed on the budget");
  await page.getByRole("button", { name: "Save" }).click();
  await expect(lines.first().getByTestId("line-text")).toHaveText("We agreed on the budget");

  await page.reload();
  await expect(lines.first().getByTestId("line-text")).toHaveText("We agreed on the budget");
  await expect(lines.first().getByTestId("line-edited")).toBeVisible();

  // One line again from its stretch of the recording.
  await lines.nth(1).getByRole("button", { name: "Re-transcribe line" }).click();
  await expect(lines.nth(1).getByTestId("line-text")).toHaveText("spoken words 1", { timeout: 30_000 });

  // The whole meeting again, keeping the corrected line in place of the segment it covers.
  const retranscribed = page.waitForResponse((r) => r.url().endsWith("/invoke/transcription_retranscribe_full"));
  await page.getByRole("button", { name: "Re-transcribe all" }).click();
  expect((await retranscribed).status()).toBe(200);
  await expect(page.getByTestId("transcription-progress")).toHaveCount(0);
  await expect(page.getByText("We agreed on the budget")).toBeVisible();
  await expect(lines).toHaveCount(count);
  expect(errors).toEqual([]);
});

test("the program quits during a recording, then starts again: the page records on, asks for the new token and carries the recording on", async ({ page }) => {
  test.setTimeout(180_000);
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  // Each byte of the recording the program acknowledged, by its offset (a slice sent again counts once).
  const kept = new Map();
  page.on("response", (r) => {
    if (!r.url().endsWith("/invoke/audio_write_chunk") || r.status() !== 200) return;
    const body = JSON.parse(r.request().postData() ?? "{}");
    kept.set(body.offset, body.chunk.length);
  });
  const keptBytes = () => [...kept.values()].reduce((a, b) => a + b, 0);
  await page.goto(`${host.base}/#/meetings`);
  await page.locator("nav.nav").waitFor();
  await page.getByLabel("Meeting title").fill("Cut short");
  await page.getByRole("button", { name: "Record now" }).click();
  const clock = page.getByTestId("recording-clock");
  await expect(page.getByTestId("stop-recording")).toBeVisible({ timeout: 90_000 });
  await expect(clock).not.toHaveText("0:00");
  await expect.poll(() => kept.size, { timeout: 60_000 }).toBeGreaterThanOrEqual(1);
  const meetings = await host.invoke("storage_get_meetings", { limit: 50, offset: 0 });
  const id = meetings.find((m) => m.title === "Cut short").id;

  await host.quit();
  // The page cannot tell a quit from a cut connection yet: it records on and keeps its slices.
  await expect(page.getByTestId("recording-unreachable")).toContainText("Quorlen cannot be reached", { timeout: 30_000 });
  await expect(page.getByTestId("stop-recording")).toBeVisible();
  const cutAt = await clock.textContent();
  await expect(clock).not.toHaveText(cutAt ?? "");

  // Started again at the same address: its start-up closed the recording as interrupted, and the
  // page hears the refusal of its old token by itself.
  host = await startHeadless({ fresh: true, home: host.home, port: Number(new URL(host.base).port) });
  await expect(page.getByTestId("token-restarted")).toBeVisible({ timeout: 30_000 });
  await expect(page.getByTestId("token-recording")).toBeVisible();
  await page.getByTestId("token-input").fill(host.token);
  await page.getByTestId("token-submit").click();
  await page.locator("nav.nav").waitFor();
  await expect(page.getByText("The back end refused the access token")).toHaveCount(0);
  await expect(page.getByTestId("recording-bar")).toBeVisible();
  await expect.poll(async () => (await host.invoke("storage_get_meeting", { id })).status, { timeout: 30_000 }).toBe("recording");
  const before = keptBytes();
  await expect.poll(keptBytes, { timeout: 30_000 }).toBeGreaterThan(before);
  await page.getByTestId("stop-recording").click();
  await expect(page.getByTestId("recording-bar")).toHaveCount(0, { timeout: 60_000 });
  await expect(page.getByRole("alert")).toHaveCount(0);
  const recordings = await host.invoke("audio_stop");
  expect(statSync(join(recordings, `${id}.webm`)).size).toBe(keptBytes());
  await expect.poll(async () => (await host.invoke("storage_get_meeting", { id })).status, { timeout: 30_000 }).toBe("completed");
});
