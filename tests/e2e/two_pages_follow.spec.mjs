// Two pages (two browser contexts) on one program: what one page does to a meeting shows in the
// other at once, because the program tells every page. A meeting recorded in page A appears in
// page B's list while A records it; B opens it and says it is recorded in another window; when A
// stops, the notice goes as soon as A's stop is stored, and B shows the transcript that follows.
// The waits are short beside the program's own pace (a stop's files, a transcription): the pages
// hear of each change from the event stream, they do not look again from time to time.
import { test, expect } from "./playwright.mjs";
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startHeadless } from "./headless_host.mjs";
import { fakeMicrophone, makeSpeech } from "./speech.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, "..", "fixtures", "recording");
// What a page is given to hear of another page's change: far below the 13-40 s the pages took
// to show such a change when they learnt of it only from a later reload.
const HEARD = 10_000;

const speech = makeSpeech(["We agreed on the budget for the launch next month.", "I will send the plan tomorrow."]);
test.use({ launchOptions: fakeMicrophone(speech) });

let host;

test.beforeAll(async () => {
  host = await startHeadless();
  const recordings = await host.invoke("audio_stop");
  const app = join(dirname(dirname(recordings)), "com.quorlen.app");
  mkdirSync(join(app, "native", "whisper", "bin"), { recursive: true });
  mkdirSync(join(app, "models"), { recursive: true });
  copyFileSync(join(fixtures, "whisper-cli"), join(app, "native", "whisper", "bin", "whisper-cli"));
  copyFileSync(join(fixtures, "ggml-base.en.bin"), join(app, "models", "ggml-base.en.bin"));
});

test.afterAll(async () => {
  await host?.stop();
});

async function openPage(context) {
  const page = await context.newPage();
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  return page;
}

// The moment the page's save of the meeting with `status` was answered.
const savedAs = (page, status) => page.waitForResponse((r) => r.url().endsWith("/invoke/storage_save_meeting") && r.status() === 200 &&
  JSON.parse(r.request().postData() ?? "{}").meeting?.status === status, { timeout: 240_000 });

test("a meeting recorded in one page shows in the other's list and page as it starts and stops", async ({ browser }) => {
  test.setTimeout(300_000);
  const errors = [];
  const one = await browser.newContext();
  const other = await browser.newContext();
  const a = await openPage(one);
  const b = await openPage(other);
  for (const p of [a, b]) p.on("pageerror", (e) => errors.push(String(e)));
  const chunks = { a: 0 };
  a.on("response", (r) => { if (r.url().endsWith("/invoke/audio_write_chunk") && r.status() === 200) chunks.a++; });

  // Page B shows the meetings list, and hears the program's events from then on.
  const listening = b.waitForResponse((r) => r.url().endsWith("/events") && r.status() === 200);
  await b.goto(`${host.base}/#/meetings`);
  await expect(b.getByTestId("meetings-empty")).toBeVisible();
  await listening;

  await a.goto(`${host.base}/#/meetings`);
  await a.getByLabel("Meeting title").fill("Followed across pages");
  const recordingSaved = savedAs(a, "recording");
  await a.getByTestId("record-now").click();
  await recordingSaved;
  const shownAt = Date.now();
  const listB = b.getByTestId("meeting-list");
  await expect(listB).toContainText("Followed across pages", { timeout: HEARD });
  await expect(listB).toContainText("Recording", { timeout: HEARD });
  const listedAfter = Date.now() - shownAt;
  await expect(a.getByTestId("recording-bar")).toBeVisible({ timeout: 90_000 });
  await expect.poll(() => chunks.a, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);

  // B opens it from its list: it is recorded in another window, and stays recording.
  await listB.getByRole("link", { name: "Followed across pages" }).click();
  await expect(b.getByTestId("recording-elsewhere")).toBeVisible();
  const atOpen = chunks.a;
  await expect.poll(() => chunks.a, { timeout: 60_000 }).toBeGreaterThanOrEqual(atOpen + 1);

  // A stops: the notice goes once the program has closed the recording (A's stop answered), and
  // B shows the transcript.
  const stopped = a.waitForResponse((r) => r.url().endsWith("/invoke/audio_stop") && r.status() === 200, { timeout: 240_000 });
  await a.getByTestId("stop-recording").click();
  await stopped;
  const stoppedAt = Date.now();
  await expect(b.getByTestId("recording-elsewhere")).toBeHidden({ timeout: HEARD });
  const goneAfter = Date.now() - stoppedAt;
  await expect(b.getByTestId("transcript-line").first()).toBeVisible({ timeout: 120_000 });
  await expect(b.getByTestId("recording-elsewhere")).toBeHidden();

  // A deletes it: B's page says so, and B's list no longer has it.
  await a.getByRole("link", { name: "Meetings" }).first().click();
  await a.getByRole("button", { name: "Delete Followed across pages" }).click();
  await a.getByTestId("delete-meeting-dialog").getByTestId("confirm-delete").click();
  await expect(b.getByTestId("meeting-missing")).toBeVisible({ timeout: HEARD });
  await b.getByRole("link", { name: "Meetings" }).first().click();
  await expect(b.getByTestId("meetings-empty")).toBeVisible();

  console.log(`[two pages] B listed A's new meeting ${listedAfter} ms after A stored it; B's notice went ${goneAfter} ms after A's stop was answered`);
  expect(errors).toEqual([]);
  await one.close();
  await other.close();
});
