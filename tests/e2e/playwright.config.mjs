// End to end: the Debian chromium (no browser download) against the real headless program.
//   QUORLEN_DESKTOP   the quorlen_desktop program (required)
//   QUORLEN_CHROMIUM  the browser (default /usr/bin/chromium)
//   QUORLEN_E2E_OUT   where screenshots and failure traces go (default the system's temp folder)
//   QUORLEN_E2E_CASE  the name of this run when several run at once: each keeps its results apart
import { defineConfig } from "./playwright.mjs";
import { join } from "node:path";
import { tmpdir } from "node:os";

const out = process.env.QUORLEN_E2E_OUT || join(tmpdir(), "quorlen-e2e");

export default defineConfig({
  testDir: ".",
  testMatch: /.*\.spec\.mjs$/,
  // Playwright empties its output folder when it starts: runs side by side need one each.
  outputDir: join(out, "e2e-results", process.env.QUORLEN_E2E_CASE || "all"),
  // Generous waits: the files run beside each other and the unit tests, on as few as two cores.
  timeout: 120_000,
  expect: { timeout: 15_000 },
  workers: 1,
  retries: 0,
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    headless: true,
    viewport: { width: 1280, height: 800 },
    // The pages' busy bars stand still: on two cores a moving one took most of a core to draw.
    reducedMotion: "reduce",
    trace: "retain-on-failure",
    launchOptions: {
      executablePath: process.env.QUORLEN_CHROMIUM || "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync"],
    },
  },
});
