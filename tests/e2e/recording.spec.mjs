// A recorded meeting end to end: chromium's fake microphone plays speech made by espeak-ng, the
// real headless program records it and runs the stand-in whisper tool: partial text while
// recording, the stored lines after stopping, a corrected line kept over a reload, and a
// re-transcription of one line and of the whole meeting. Then the page of a program that quits
// during a recording and is started again.
import { test, expect } from "./playwright.mjs";
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startHeadless } from "./headless_host.mjs";
import { onPortOutsideEphemeral } from "./ports.mjs";
import { fakeMicrophone, makeSpeech } from "./speech.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, "..", "fixtures", "recording");

const speech = makeSpeech(["We agreed on the budget for the launch next month.", "The schedule moves to the week after, with two more reviews."]);
test.use({ launchOptions: fakeMicrophone(speech) });

let host;
test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  // At an address of its own that it keeps when it is started again: outside the ephemeral range,
  // so no connection's local end takes it while the program is away.
  host = await onPortOutsideEphemeral((port) => startHeadless({ port }));
  // The recordings folder lies in the program's data root; the stand-in tool goes beside it.
  const recordings = await host.invoke("audio_stop");
  const dataHome = dirname(dirname(recordings));
  const app = join(dataHome, "com.quorlen.app", "native");
  mkdirSync(join(app, "whisper", "bin"), { recursive: true });
  mkdirSync(join(app, "models"), { recursive: true });
  copyFileSync(join(fixtures, "whisper-cli"), join(app, "whisper", "bin", "whisper-cli"));
  copyFileSync(join(fixtures, "ggml-base.en.bin"), join(app, "models", "ggml-base.en.bin"));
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

test("the program quits during a recording, then starts again: the page says so and asks for the new token", async ({ page }) => {
  test.setTimeout(180_000);
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/meetings`);
  await page.locator("nav.nav").waitFor();
  await page.getByLabel("Meeting title").fill("Cut short");
  await page.getByRole("button", { name: "Record now" }).click();
  const clock = page.getByTestId("recording-clock");
  await expect(page.getByTestId("stop-recording")).toBeVisible({ timeout: 90_000 });
  await expect(clock).not.toHaveText("0:00");

  await host.quit();
  await expect(page.getByRole("alert")).toContainText("Quorlen quit during the recording", { timeout: 30_000 });
  await expect(clock).toHaveCount(0);
  await expect(page.getByTestId("stop-recording")).toHaveCount(0);

  // Started again at the same address: the page hears the refusal of its old token by itself.
  host = await startHeadless({ fresh: true, home: host.home, port: Number(new URL(host.base).port) });
  await expect(page.getByTestId("token-restarted")).toBeVisible({ timeout: 30_000 });
  await page.getByTestId("token-input").fill(host.token);
  await page.getByTestId("token-submit").click();
  await page.locator("nav.nav").waitFor();
  await expect(page.getByText("The back end refused the access token")).toHaveCount(0);
});
