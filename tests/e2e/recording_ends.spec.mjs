// A recording that something other than its own Stop ends, in real Chromium on the real program:
// another page deletes the meeting being recorded (the recording page stops its recorder and its
// microphone at once and says why, and records again, also right after a Stop whose answer has not
// come), and the recording page's connection is cut for 20 s (it goes on recording, and every
// slice reaches the file once, in order). Bytes are counted by hooks
// installed before the recording starts, and in the program's own file.
import { test, expect } from "./playwright.mjs";
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { installWhisperStub, startHeadless } from "./headless_host.mjs";
import { recordNow as recordNewMeeting } from "./record_now.mjs";
import { fakeMicrophone, makeSpeech } from "./speech.mjs";

const speech = makeSpeech(["We agreed on the budget for the launch next month.", "I will send the plan tomorrow."]);
test.use({ launchOptions: fakeMicrophone(speech) });
test.describe.configure({ mode: "serial" });

let host;
let recordings;
const errors = [];

test.beforeAll(async () => {
  host = await startHeadless();
  recordings = await installWhisperStub(host);
});

test.afterAll(async () => {
  await host?.stop();
});

// A page whose recorders and microphone streams are watched from before anything records: every
// byte a recorder hands the page, and whether each recorder and microphone track is still on.
async function openPage(context) {
  const page = await context.newPage();
  await page.addInitScript((token) => {
    sessionStorage.setItem("quorlen.bridgeToken", token);
    const seen = (window.__recorded = { bytes: 0, recorders: [], streams: [] });
    const Native = window.MediaRecorder;
    window.MediaRecorder = class extends Native {
      constructor(...args) {
        super(...args);
        seen.recorders.push(this);
        this.addEventListener("dataavailable", (e) => (seen.bytes += e.data.size));
      }
    };
    const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => {
      const stream = await getUserMedia(c);
      seen.streams.push(stream);
      return stream;
    };
  }, host.token);
  page.on("pageerror", (e) => errors.push(String(e)));
  return page;
}

// What the page recorded, what it sent (each byte of the recording once, whatever was sent again)
// and what the program acknowledged, per meeting.
function trackChunks(page) {
  const by = {};
  const of = (id) => (by[id] ??= { sent: new Map(), kept: new Map(), attempts: 0, refused: [] });
  page.on("request", (r) => {
    if (!r.url().endsWith("/invoke/audio_write_chunk")) return;
    const body = JSON.parse(r.postData() ?? "{}");
    const e = of(body.meetingId);
    e.attempts++;
    e.sent.set(body.offset, body.chunk.length);
  });
  page.on("response", async (r) => {
    if (!r.url().endsWith("/invoke/audio_write_chunk")) return;
    const body = JSON.parse(r.request().postData() ?? "{}");
    if (r.status() === 200) of(body.meetingId).kept.set(body.offset, body.chunk.length);
    else of(body.meetingId).refused.push(await r.text());
  });
  // Bytes of the recording that offsets and lengths cover, once each (slices never overlap).
  const total = (m) => [...m.values()].reduce((a, b) => a + b, 0);
  return (id) => {
    const e = of(id);
    return { sent: total(e.sent), kept: total(e.kept), chunks: e.kept.size, attempts: e.attempts, refused: e.refused };
  };
}

const recorded = (page) => page.evaluate(() => window.__recorded.bytes);
const fileOf = (id) => join(recordings, `${id}.webm`);
const fileSize = (id) => (existsSync(fileOf(id)) ? statSync(fileOf(id)).size : 0);

const recordNow = (page, title) => recordNewMeeting(page, host, title);

test("a meeting deleted in another page ends the recording there at once, and says why", async ({ browser }) => {
  test.setTimeout(300_000);
  const one = await browser.newContext();
  const other = await browser.newContext();
  try {
    const a = await openPage(one);
    const b = await openPage(other);
    const chunks = trackChunks(a);
    await a.goto(`${host.base}/#/meetings`);
    await b.goto(`${host.base}/#/meetings`);
    await a.locator("nav.nav").waitFor();
    const id = await recordNow(a, "Deleted elsewhere");
    await expect.poll(() => chunks(id).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);

    await b.reload();
    await b.getByRole("button", { name: "Delete Deleted elsewhere" }).click();
    await expect(b.getByTestId("delete-while-recording")).toBeVisible();
    await b.getByTestId("confirm-delete").click();

    await expect(a.getByRole("alert")).toContainText("this meeting was deleted in another window", { timeout: 10_000 });
    await expect(a.getByTestId("recording-bar")).toHaveCount(0);
    // The page shows the meeting gone, and still says why its recording stopped.
    await expect(a.getByTestId("meeting-missing")).toBeVisible();
    await expect(a.getByRole("alert")).toContainText("this meeting was deleted in another window");
    // At once: the recorder's last slice and the release of the microphone take a moment, no more.
    await expect.poll(() => a.evaluate(() => ({
      recorders: window.__recorded.recorders.every((r) => r.state === "inactive"),
      microphone: window.__recorded.streams.every((s) => s.getTracks().every((t) => t.readyState === "ended")),
    })), { timeout: 3_000 }).toEqual({ recorders: true, microphone: true });
    const atDelete = chunks(id);
    const made = await recorded(a);
    console.log(`(1) deleted while recording: recorded ${made} bytes, sent ${atDelete.sent} in ${atDelete.attempts} chunks, acknowledged ${atDelete.kept}, in the file ${fileSize(id)} (the file went with the meeting)`);
    // A live pass under way at the delete removes its own copy of the audio when it ends.
    await expect.poll(() => readdirSync(recordings).filter((f) => f.startsWith(id)), { timeout: 60_000 }).toEqual([]);
    expect(await host.invoke("storage_get_meeting", { id })).toBeNull();

    // The page records again, and nothing more was sent for the deleted meeting meanwhile.
    const next = await recordNow(a, "Recorded after the delete");
    const again = trackChunks(a);
    await expect.poll(() => again(next).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(1);

    // Record now right after Stop: the next recording starts while the stop's answer (its
    // conversions) is still held back.
    let release;
    const held = new Promise((r) => (release = r));
    await a.route(/\/invoke\/audio_stop$/, async (route) => {
      await held;
      await route.continue();
    });
    await a.getByTestId("stop-recording").click();
    await expect(a.getByTestId("recording-bar")).toHaveCount(0, { timeout: 60_000 });
    const pressed = Date.now();
    const third = await recordNow(a, "Recorded right after");
    console.log(`(6) Record now right after Stop: its recording bar ${Date.now() - pressed} ms after the title was typed and pressed, the stop's answer still held`);
    const answered = a.waitForResponse((r) => r.url().endsWith("/invoke/audio_stop"));
    release();
    expect((await answered).status()).toBe(200);
    await a.unroute(/\/invoke\/audio_stop$/);
    await expect.poll(() => again(third).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(1);
    await a.getByTestId("stop-recording").click();
    await expect(a.getByTestId("recording-bar")).toHaveCount(0, { timeout: 60_000 });
    await expect.poll(async () => (await host.invoke("storage_get_meeting", { id: next })).status, { timeout: 30_000 }).toBe("completed");
    expect(chunks(id).attempts).toBe(atDelete.attempts);
    expect(chunks(id).refused).toEqual([]);
    expect(atDelete.kept).toBe(atDelete.sent);
  } finally {
    await one.close();
    await other.close();
  }
});

test("a 20 s network cut of the recording page loses no slice, and the meeting ends transcribable", async ({ browser }) => {
  test.setTimeout(300_000);
  const context = await browser.newContext();
  try {
    const page = await openPage(context);
    const chunks = trackChunks(page);
    await page.goto(`${host.base}/#/meetings`);
    await page.locator("nav.nav").waitFor();
    const id = await recordNow(page, "Cut connection");
    await expect.poll(() => chunks(id).chunks, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);

    // Nothing the page sends reaches the program for 20 s (the event stream already open stays).
    await page.route("**/*", (route) => route.abort("internetdisconnected"));
    await expect(page.getByTestId("recording-unreachable")).toBeVisible({ timeout: 10_000 });
    await expect(page.getByTestId("program-gone")).toContainText("Quorlen cannot be reached");
    await page.waitForTimeout(20_000);  // the cut itself
    await expect(page.getByTestId("recording-bar")).toBeVisible();
    await expect(page.getByTestId("stop-recording")).toBeVisible();
    await expect(page.getByRole("alert")).toHaveCount(0);
    const inCut = chunks(id);
    await page.unroute("**/*");
    const back = Date.now();
    await expect(page.getByTestId("program-gone")).toHaveCount(0, { timeout: 5_000 });
    await expect(page.getByTestId("recording-unreachable")).toHaveCount(0, { timeout: 5_000 });
    console.log(`(3) the banner went ${Date.now() - back} ms after the connection came back`);
    await expect.poll(() => chunks(id).kept, { timeout: 30_000 }).toBeGreaterThan(inCut.kept);

    await page.getByTestId("stop-recording").click();
    await expect(page.getByTestId("recording-bar")).toHaveCount(0, { timeout: 60_000 });
    const end = chunks(id);
    const made = await recorded(page);
    console.log(`(3) 20 s cut: recorded ${made} bytes, sent ${end.sent} (in ${end.attempts} attempts), acknowledged ${end.kept}, in the file ${fileSize(id)}`);
    expect(end.refused).toEqual([]);
    expect(end.sent).toBe(made);
    expect(end.kept).toBe(end.sent);
    expect(fileSize(id)).toBe(end.kept);
    await expect.poll(async () => (await host.invoke("storage_get_meeting", { id })).status, { timeout: 30_000 }).toBe("completed");
    await expect.poll(async () => (await host.invoke("storage_get_transcript_lines", { meetingId: id })).length, { timeout: 90_000 })
      .toBeGreaterThan(0);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});
