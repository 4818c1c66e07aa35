// How fast a canvas of 500 cards first renders and how smoothly it scrolls, in Debian's chromium
// against the real headless program, beside the same measurements on an empty canvas.
//
//   node bench/canvas/canvas_render.bench.mjs <quorlen_desktop> [chromium] [output folder]
//
// Prints the first render of each canvas (from opening the note's route to the cards painted),
// the ratio of the two, and the frames of a scripted scroll (frames longer than 1.5 of the run's
// median periods count as dropped; those over 1.5 periods of a 60 Hz display are counted too).
// A Chromium performance trace of the 500-card run is written to the output folder
// (canvas_500.trace.json) for a closer look in the browser's performance panel; from it the
// script also prints what the scroll cost the page's main thread, by phase (script, style,
// layout, paint, layerize), in thread time so that other work on the machine counts less.
// The budget on this machine is a first render under 300 ms; this script reports, it never fails
// on time.
import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { loadavg, tmpdir } from "node:os";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "..", "..");
const require = createRequire(join(root, "frontend", "package.json"));
const { chromium } = require("playwright-core");
const [program, browserPath = "/usr/bin/chromium", outDir = tmpdir()] = process.argv.slice(2);
if (!program) {
  console.error("usage: canvas_render.bench.mjs <quorlen_desktop> [chromium] [output folder]");
  process.exit(2);
}
process.env.QUORLEN_DESKTOP = program;
const { startHeadless } = await import(join(root, "tests", "e2e", "headless_host.mjs"));

const CARDS = 500;
const RUNS = 5;

const body = (i) => JSON.stringify({ type: "doc", content: [
  { type: "heading", attrs: { level: 3 }, content: [{ type: "text", text: `Topic ${i}` }] },
  { type: "bullet_list", content: ["first point", "second point"].map((t) => ({ type: "list_item", content: [{ type: "paragraph", content: [{ type: "text", text: t }] }] })) },
  { type: "paragraph", content: [{ type: "text", text: "Some " }, { type: "text", marks: [{ type: "strong" }], text: "bold" }, { type: "text", text: " text." }] },
] });

// The renderer main thread's time per phase in a Chromium trace, counting each event once
// (a forced layout inside a script counts as script), and how many frames painted.
const PHASES = {
  FireAnimationFrame: "script", FunctionCall: "script", TimerFire: "script", EventDispatch: "script", RunMicrotasks: "script",
  UpdateLayoutTree: "style", Layout: "layout", PrePaint: "prepaint", Paint: "paint", Layerize: "layerize", MajorGC: "gc", MinorGC: "gc",
};
function mainThreadPhases(tracePath) {
  const trace = JSON.parse(readFileSync(tracePath, "utf8"));
  const events = trace.traceEvents ?? trace;
  const main = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const spans = events.filter((e) => e.ph === "X" && PHASES[e.name] && main.has(`${e.pid}:${e.tid}`)).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const ms = {};
  let end = -1;
  let paints = 0;
  for (const e of spans) {
    if (e.ts < end) continue;
    end = e.ts + e.dur;
    if (e.name === "Paint") paints++;
    ms[PHASES[e.name]] = (ms[PHASES[e.name]] ?? 0) + (e.tdur ?? e.dur) / 1000;
  }
  for (const k of Object.keys(ms)) ms[k] = Math.round(ms[k]);
  return { ms, total: Object.values(ms).reduce((a, b) => a + b, 0), paintedFrames: paints };
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const host = await startHeadless();
let browser;
try {
  const ws = await host.invoke("create_workspace", { input: { name: "Bench" } });
  const empty = await host.invoke("create_note", { input: { workspaceId: ws.id, title: "Empty canvas", noteType: "canvas" } });
  const full = await host.invoke("create_note", { input: { workspaceId: ws.id, title: "500 cards", noteType: "canvas" } });
  for (let i = 0; i < CARDS; i++) {
    await host.invoke("create_note_card", { input: { title: `Card ${i}`, bodyJson: body(i), bodyText: `Topic ${i}\nfirst point\nsecond point\nSome bold text.` },
      noteId: full.id, x: 24 + (i % 10) * 284, y: 24 + Math.floor(i / 10) * 204, width: 260, height: 180, zIndex: i });
  }
  // Give every card its page place too, as cards made in the app have.
  const elements = await host.invoke("list_elements_on_note", { noteId: full.id });
  for (const [i, e] of elements.entries())
    await host.invoke("create_page_position", { elementId: e.id, noteId: full.id, columnIndex: i % 2, orderInColumn: Math.floor(i / 2) });

  browser = await chromium.launch({ executablePath: browserPath, headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"] });
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/meetings`);
  await page.locator("nav.nav").waitFor();

  // From setting the route to the frame after the canvas holds the expected number of cards and
  // shows those in view (the canvas keeps only the cards in and near the view in the page).
  const firstRender = (noteId, expected) => page.evaluate(async ({ noteId, expected }) => {
    location.hash = "#/meetings";
    await new Promise((r) => setTimeout(r, 100));
    const start = performance.now();
    location.hash = `#/notes/${noteId}`;
    await new Promise((resolveDone) => {
      const check = () => {
        const canvas = document.querySelector("[data-testid=canvas]");
        const ready = canvas && canvas.dataset.cards === String(expected) && (expected === 0 || document.querySelector("[data-testid=card] .card-body > *"));
        if (ready) requestAnimationFrame(() => requestAnimationFrame(resolveDone));
        else requestAnimationFrame(check);
      };
      check();
    });
    return { ms: performance.now() - start, inPage: document.querySelectorAll("[data-testid=card]").length };
  }, { noteId, expected });

  const emptyTimes = [];
  const fullTimes = [];
  let inPage = 0;
  for (let i = 0; i < RUNS; i++) {
    emptyTimes.push((await firstRender(empty.id, 0)).ms);
    const run = await firstRender(full.id, CARDS);
    fullTimes.push(run.ms);
    inPage = run.inPage;
  }

  // Scroll the 500-card canvas down and right over about two seconds, one step per frame.
  await browser.startTracing(page, { path: join(outDir, "canvas_500.trace.json"), screenshots: false,
    categories: ["devtools.timeline", "disabled-by-default-devtools.timeline.frame", "blink.user_timing"] });
  const frames = await page.evaluate(async () => {
    const canvas = document.querySelector("[data-testid=canvas]");
    const intervals = [];
    let last = performance.now();
    for (let i = 0; i < 120; i++) {
      canvas.scrollTop += 60;
      canvas.scrollLeft += 12;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      intervals.push(now - last);
      last = now;
    }
    return intervals;
  });
  await browser.stopTracing();
  const phases = mainThreadPhases(join(outDir, "canvas_500.trace.json"));
  const period = median(frames);
  const dropped = frames.filter((f) => f > period * 1.5).length;
  // Beside the frames long for this run's own pace: those long for a 60 Hz display, which still
  // count when a busy machine slows every frame (and the median with them).
  const over60Hz = frames.filter((f) => f > (1000 / 60) * 1.5).length;

  const e = median(emptyTimes);
  const f = median(fullTimes);
  const result = {
    emptyCanvasFirstRenderMs: Math.round(e),
    cards500FirstRenderMs: Math.round(f),
    ratio: +(f / Math.max(1, e)).toFixed(2),
    budgetMs: 300,
    cardsInPageAtFirstRender: inPage,
    scrollFrames: frames.length,
    framePeriodMs: +period.toFixed(1),
    droppedFrames: dropped,
    framesOver25Ms: over60Hz,
    longestFrameMs: +Math.max(...frames).toFixed(1),
    scrollMainThreadMs: phases.total,
    scrollMainThreadByPhaseMs: phases.ms,
    scrollPaintedFrames: phases.paintedFrames,
    // The machine's one-minute load when the scroll ended: frames drop more on a busy machine.
    loadAverage: +loadavg()[0].toFixed(1),
  };
  console.log(`canvas first render: empty ${result.emptyCanvasFirstRenderMs} ms, ${CARDS} cards ${result.cards500FirstRenderMs} ms ` +
    `(ratio ${result.ratio} to the empty canvas; budget ${result.budgetMs} ms: ${f < 300 ? "within" : "over"}; ` +
    `${inPage} cards in the page)`);
  // Per scrolled frame, beside the dropped count: a run under load shows whether the page's own
  // work or the machine took the time.
  const perFrame = (phase) => +((phases.ms[phase] ?? 0) / frames.length).toFixed(2);
  result.scrollPerFrameMs = { script: perFrame("script"), layout: perFrame("layout"), paint: perFrame("paint") };
  console.log(`scroll of ${CARDS} cards: ${frames.length} frames at ${result.framePeriodMs} ms, ${dropped} dropped, ${over60Hz} over 25 ms, ` +
    `longest ${result.longestFrameMs} ms; per frame: script ${result.scrollPerFrameMs.script} ms, ` +
    `layout ${result.scrollPerFrameMs.layout} ms, paint ${result.scrollPerFrameMs.paint} ms (machine load ${result.loadAverage})`);
  console.log(`scroll main thread: ${phases.total} ms in ${phases.paintedFrames} painted frames (` +
    Object.entries(phases.ms).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v}`).join(", ") + " ms)");
  writeFileSync(join(outDir, "canvas_render.json"), JSON.stringify(result, null, 2));
} finally {
  await browser?.close();
  await host.stop();
}
