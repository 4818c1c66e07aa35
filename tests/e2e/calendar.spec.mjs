// The calendar connection end to end: the real headless program signs in to "Google" through a
// stand-in browser (an xdg-open on PATH that follows the consent URL to the redirect) and a
// loopback peer playing the provider, lists the peer's events, and disconnects. The program
// runs in a D-Bus session and keyring of its own, so its tokens never meet the entries other
// tests write into the shared test keyring.
import { test, expect } from "./playwright.mjs";
import { finishFirstRun } from "./headless_host.mjs";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

const out = process.env.QUORLEN_E2E_OUT || join(tmpdir(), "quorlen-e2e");
let host;
let peer;
const seen = [];

// The provider: token exchange, user info and one page of events starting tomorrow.
function startPeer() {
  const tomorrow = new Date();
  tomorrow.setUTCDate(tomorrow.getUTCDate() + 1);
  tomorrow.setUTCHours(10, 0, 0, 0);
  const at = (h) => new Date(tomorrow.getTime() + h * 3_600_000).toISOString().replace(/\.\d+Z$/, "Z");
  const events = {
    items: [
      { id: "e2e-1", summary: "Design review", start: { dateTime: at(0) }, end: { dateTime: at(1) }, location: "Room 4",
        hangoutLink: "https://meet.example/e2e", attendees: [{ email: "ann@example.com", displayName: "Ann Example" }] },
      { id: "e2e-2", summary: "Planning", start: { dateTime: at(3) }, end: { dateTime: at(4) } },
    ],
  };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const path = req.url.split("?")[0];
      seen.push({ method: req.method, path, body, auth: req.headers.authorization ?? "" });
      const json = (status, value) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(value)); };
      if (req.method === "POST" && path === "/token") return json(200, { access_token: "e2e-access", refresh_token: "e2e-refresh", expires_in: 3599 });
      if (path === "/oauth2/v1/userinfo") return json(200, { email: "e2e.user@gmail.test" });
      if (path === "/calendar/v3/calendars/primary/events")
        return req.headers.authorization === "Bearer e2e-access" ? json(200, events) : json(401, { error: "unauthorized" });
      json(404, {});
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The stand-in browser: follows the consent URL's redirect address with a code and its state.
function writeBrowser(bin) {
  mkdirSync(bin, { recursive: true });
  const script = join(bin, "xdg-open");
  writeFileSync(script, `#!/usr/bin/env node
const url = new URL(process.argv[2]);
const redirect = url.searchParams.get("redirect_uri");
const state = url.searchParams.get("state");
fetch(redirect + "?code=" + encodeURIComponent("e2e/code") + "&state=" + encodeURIComponent(state)).then((r) => r.text()).catch(() => {});
`);
  chmodSync(script, 0o755);
}

async function startProgram(peerUrl) {
  const program = process.env.QUORLEN_DESKTOP;
  if (!program) throw new Error("QUORLEN_DESKTOP must name the quorlen_desktop program");
  const root = mkdtempSync(join(tmpdir(), "quorlen-e2e-calendar-"));
  const home = join(root, "home");
  const dataHome = join(home, ".local", "share");
  const runtimeDir = join(root, "run");
  mkdirSync(dataHome, { recursive: true });
  mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  writeBrowser(join(root, "bin"));
  const env = {
    ...process.env, HOME: home, XDG_DATA_HOME: dataHome, XDG_RUNTIME_DIR: runtimeDir,
    PATH: `${join(root, "bin")}:${process.env.PATH}`, QUORLEN_CALENDAR_API_BASE: peerUrl, KEYRING_PASSWORD: "e2e-keyring",
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // A private session bus with an unlocked keyring, then the program in it.
  const inner = 'eval "$(printf %s "$KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets --daemonize)"; ' +
    'export GNOME_KEYRING_CONTROL; sleep 0.5; exec "$0" --headless';
  const child = spawn("dbus-run-session", ["--", "sh", "-c", inner, program], { env, stdio: ["ignore", "inherit", "inherit"], detached: true });
  const bridgeFile = join(dataHome, "Quorlen", "bridge.json");
  let bridge = null;
  for (let i = 0; i < 300 && !bridge; i++) {
    try {
      if (existsSync(bridgeFile)) bridge = JSON.parse(readFileSync(bridgeFile, "utf8"));
    } catch {
      // written but not complete yet
    }
    if (!bridge) await new Promise((r) => setTimeout(r, 100));
  }
  if (!bridge) throw new Error("the headless host wrote no bridge.json");
  const stop = async () => {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
    await new Promise((r) => { if (child.exitCode !== null) r(); else { child.once("exit", r); setTimeout(r, 5000); } });
    rmSync(root, { recursive: true, force: true });
  };
  const base = bridge.url.replace(/\/$/, "");
  await finishFirstRun(base, bridge.token);
  return { base, token: bridge.token, stop };
}

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  peer = await startPeer();
  host = await startProgram(`http://127.0.0.1:${peer.address().port}`);
});

test.afterAll(async () => {
  await host?.stop();
  await new Promise((r) => (peer ? peer.close(r) : r()));
});

test("Connect Google shows the account and its events; Disconnect clears them", async ({ page }) => {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/calendar`);
  await expect(page.getByTestId("calendar-empty")).toContainText("No calendar connected");

  await page.goto(`${host.base}/#/settings/calendar`);
  await expect(page.getByTestId("calendar-google-status")).toHaveText("Not connected");
  await page.getByTestId("calendar-google-connect").click();
  await expect(page.getByTestId("calendar-google-status")).toHaveText("Connected as e2e.user@gmail.test", { timeout: 30_000 });
  const exchange = seen.find((r) => r.path === "/token");
  expect(exchange.body).toContain("code=e2e%2Fcode");
  expect(exchange.body).toContain("code_verifier=");
  await page.screenshot({ path: join(out, "e2e_calendar_settings.png") });

  await page.locator("nav.nav").getByText("Upcoming").click();
  const items = page.getByTestId("calendar-event");
  await expect(items).toHaveCount(2);
  await expect(items.first()).toContainText("Design review");
  await expect(items.first()).toContainText("Ann Example");
  await expect(items.first()).toContainText("Room 4");
  await expect(items.first().getByRole("link", { name: "Join" })).toHaveAttribute("href", "https://meet.example/e2e");
  await expect(items.nth(1)).toContainText("Planning");
  await page.screenshot({ path: join(out, "e2e_calendar_upcoming.png") });

  await page.goto(`${host.base}/#/settings/calendar`);
  await page.getByTestId("calendar-google-disconnect").click();
  await expect(page.getByTestId("calendar-google-status")).toHaveText("Not connected");
  await page.locator("nav.nav").getByText("Upcoming").click();
  await expect(page.getByTestId("calendar-empty")).toContainText("No calendar connected");
  await expect(page.getByTestId("calendar-event")).toHaveCount(0);
  expect(errors).toEqual([]);
});
