// Settings › Devices against the real headless program: switch sync on, make a pairing code,
// pair a phone with it over the sync protocol itself, see the code go and the phone listed, unpair it in the
// window, and find the phone's next signed request refused. Then a port that another program
// holds: the window says so, and saving a free port puts the service on it. Last, a meeting a
// phone pushes shows in the window's meeting list under the phone's latest title with its
// transcript on its page, and a rename made here reaches the phone's next pull.
import { test, expect } from "./playwright.mjs";
import { createHash, createHmac } from "node:crypto";
import { createServer } from "node:net";
import { startHeadless } from "./headless_host.mjs";
import { onPortOutsideEphemeral, portInUse } from "./ports.mjs";

let host;
test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  // No LAN announcement from a test: the Avahi client cannot reach a system bus here.
  process.env.DBUS_SYSTEM_BUS_ADDRESS = "unix:path=/nonexistent/quorlen-e2e";
  host = await startHeadless();
  // An ephemeral port, so that parallel runs on one machine never collide.
  await host.invoke("sync_set_port", { port: 0 });
});

test.afterAll(async () => {
  await host?.stop();
});

function signed(method, target, body, device) {
  const stamp = Math.floor(Date.now() / 1000);
  const digest = createHash("sha256").update(body).digest("hex");
  const signature = createHmac("sha256", device.token).update(`${method}\n${target}\n${stamp}\n${digest}`).digest("base64");
  return { "x-device-id": device.id, "x-timestamp": String(stamp), "x-signature": signature };
}

test("sync is switched on, a phone pairs with the code shown and is unpaired from the window", async ({ page }) => {
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/settings/devices`);
  const section = page.getByTestId("sync-section");
  await section.waitFor();
  await expect(page.getByTestId("sync-state")).toHaveText("Switched off.");
  await expect(page.getByTestId("sync-no-devices")).toBeVisible();
  const self = await host.invoke("sync_get_self");
  await expect(page.getByTestId("sync-self-id")).toHaveText(self.deviceId);
  // No code while nothing listens for the device that would enter it.
  await expect(page.getByTestId("sync-pair")).toBeDisabled();
  await expect(page.getByTestId("sync-pair-hint")).toHaveText("Switch sync on to pair a device.");

  await page.getByTestId("sync-enabled").check();
  await expect(page.getByTestId("sync-state")).toHaveText(/^Listening on port \d+\.$/);
  const port = Number((await page.getByTestId("sync-state").textContent()).match(/\d+/)[0]);
  expect(port).toBeGreaterThan(0);
  const health = await (await fetch(`http://127.0.0.1:${port}/health`)).json();
  expect(health).toEqual({ proto: 1, deviceId: self.deviceId, name: self.name });

  await page.getByTestId("sync-pair").click();
  const code = (await page.getByTestId("sync-code").textContent()).trim();
  expect(code).toMatch(/^\d{6}$/);
  await expect(page.getByTestId("sync-code-expiry")).toHaveText(/within 1[78]\d s/);
  await expect(page.getByTestId("sync-address")).toHaveText(new RegExp(`:${port}$`));

  const res = await fetch(`http://127.0.0.1:${port}/pair`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ deviceId: "e2e-phone", displayName: "E2E Phone", code }),
  });
  expect(res.status).toBe(200);
  const phone = { id: "e2e-phone", token: (await res.json()).token };
  const pull = await fetch(`http://127.0.0.1:${port}/changes?since=0`, { headers: signed("GET", "/changes?since=0", "", phone) });
  expect(pull.status).toBe(200);

  // The code was good for this one device: it leaves the screen, and the phone is listed.
  const row = page.getByTestId("sync-device").filter({ hasText: "E2E Phone" });
  await expect(row).toBeVisible({ timeout: 10_000 });
  await expect(page.getByTestId("sync-pairing")).toBeHidden();
  await row.getByTestId("sync-unpair").click();
  await row.getByTestId("sync-unpair-confirm").click();
  await expect(page.getByTestId("sync-no-devices")).toBeVisible();
  expect(await host.invoke("sync_list_devices")).toEqual([]);

  const refused = await fetch(`http://127.0.0.1:${port}/changes?since=1`, { headers: signed("GET", "/changes?since=1", "", phone) });
  expect(refused.status).toBe(401);
  expect(await refused.text()).toBe("");

  await page.getByTestId("sync-enabled").uncheck();
  await expect(page.getByTestId("sync-state")).toHaveText("Switched off.");
  await expect(page.getByTestId("sync-pairing")).toBeHidden();
  await expect(page.getByTestId("sync-pair")).toBeDisabled();
  expect(pageErrors).toEqual([]);
});

function listening(port = 0) {
  return new Promise((resolve, reject) => {
    const server = createServer().once("error", reject).listen(port, "0.0.0.0", () => resolve(server));
  });
}

test("a port held by another program is reported, and saving a free one starts the service there", async ({ page }) => {
  const blocker = await listening();
  try {
    await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
    await page.goto(`${host.base}/#/settings/devices`);
    await expect(page.getByTestId("sync-state")).toHaveText("Switched off.");
    await page.getByTestId("sync-port").fill(String(blocker.address().port));
    await page.getByRole("button", { name: "Save port" }).click();
    await expect(page.getByTestId("sync-state")).toHaveText("Switched off.");
    await page.getByTestId("sync-enabled").check();
    await expect(page.getByTestId("sync-state")).toHaveText("Switched on but not listening: the port may be in use.");
    await expect(page.getByTestId("sync-pair")).toBeDisabled();
    await expect(page.getByTestId("sync-pair-hint")).toHaveText("A device can pair once the service listens: save a free port.");

    // A free port lies outside the ephemeral range, where no connection's local end takes it
    // between its choice and the program's bind; one another test chose at the same moment is
    // reported in use by the program, and the next is tried.
    const freePort = await onPortOutsideEphemeral(async (port) => {
      await page.getByTestId("sync-port").fill(String(port));
      const saved = page.waitForResponse((r) => r.url().endsWith("/invoke/sync_set_port"));
      await page.getByRole("button", { name: "Save port" }).click();
      expect((await saved).status()).toBe(200);
      if (!(await host.invoke("sync_status")).running) throw portInUse(port);
      return port;
    });
    await expect(page.getByTestId("sync-state")).toHaveText(`Listening on port ${freePort}.`);
    await expect(page.getByTestId("sync-pair")).toBeEnabled();
    const health = await fetch(`http://127.0.0.1:${freePort}/health`);
    expect(health.status).toBe(200);

    await page.reload();
    await expect(page.getByTestId("sync-state")).toHaveText(`Listening on port ${freePort}.`);
    await expect(page.getByTestId("sync-port")).toHaveValue(String(freePort));
    await expect(page.getByTestId("sync-enabled")).toBeChecked();
    await page.getByTestId("sync-enabled").uncheck();
    await expect(page.getByTestId("sync-state")).toHaveText("Switched off.");
  } finally {
    await new Promise((r) => blocker.close(r));
  }
});

test("a meeting recorded and renamed on a phone shows in the window, and a rename here reaches the phone", async ({ page }) => {
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await host.invoke("sync_set_port", { port: 0 });
  await host.invoke("sync_set_enabled", { on: true });
  const { code, port } = await host.invoke("sync_generate_pairing");
  const paired = await fetch(`http://127.0.0.1:${port}/pair`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ deviceId: "e2e-phone-2", displayName: "Second Phone", code }),
  });
  expect(paired.status).toBe(200);
  const phone = { id: "e2e-phone-2", token: (await paired.json()).token };
  const push = async (ops) => {
    const body = JSON.stringify({ ops });
    const res = await fetch(`http://127.0.0.1:${port}/changes`, {
      method: "POST", headers: { "Content-Type": "application/json", ...signed("POST", "/changes", body, phone) }, body,
    });
    expect(res.status).toBe(200);
    return res.json();
  };
  const meetingOp = (updatedAt, title) => ({
    seq: 1, entity_type: "meeting", entity_id: "phone-meeting", op: "upsert", updated_at: updatedAt, origin_device: phone.id,
    payload: { id: "phone-meeting", title, started_at: "2026-05-01T09:30:00Z", status: "done", created_at: "2026-05-01T09:30:00Z", updated_at: updatedAt },
  });

  const lineOp = (id, text, startMs) => ({
    seq: 1, entity_type: "transcript_line", entity_id: id, op: "upsert", updated_at: "2026-05-01T10:00:00Z", origin_device: phone.id,
    payload: { id, meeting_id: "phone-meeting", text, start_ms: startMs, end_ms: startMs + 1500, created_at: "2026-05-01T10:00:00Z" },
  });
  const phoneLines = [lineOp("phone-line-1", "Welcome to the site", 0), lineOp("phone-line-2", "The north wing first", 2000)];
  expect((await push([meetingOp("2026-05-01T10:00:00Z", "Site visit"), ...phoneLines])).applied).toBe(3);
  await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
  await page.goto(`${host.base}/#/meetings`);
  const list = page.getByTestId("meeting-list");
  await expect(list.getByRole("link", { name: "Site visit" })).toBeVisible();

  // Renamed on the phone: the list shows the new title after a reload, once.
  expect((await push([meetingOp("2026-05-01T11:00:00Z", "Site visit, north wing")])).applied).toBe(1);
  await page.reload();
  await expect(list.getByRole("link", { name: "Site visit, north wing" })).toBeVisible();
  await expect(list.getByRole("link", { name: /^Site visit/ })).toHaveCount(1);

  // Renamed here: the phone's next pull carries the new title.
  await host.invoke("graph_update_meeting", { id: "phone-meeting", title: "North wing visit" });
  const since = 0;
  const pulled = await (await fetch(`http://127.0.0.1:${port}/changes?since=${since}&limit=500`, {
    headers: signed("GET", `/changes?since=${since}&limit=500`, "", phone),
  })).json();
  const titles = pulled.ops.filter((o) => o.entity_id === "phone-meeting").map((o) => o.payload.title);
  expect(titles).toEqual(["North wing visit"]);
  await page.reload();
  await expect(list.getByRole("link", { name: "North wing visit" })).toBeVisible();
  await list.getByRole("link", { name: "North wing visit" }).click();
  await expect(page.getByRole("heading", { name: "North wing visit" })).toBeVisible();
  // The phone's transcript is on the meeting page, once, and opening the page sends none of
  // its lines back to the phone.
  const shown = page.getByTestId("transcript-line");
  await expect(shown).toHaveCount(2);
  await expect(shown.nth(0)).toContainText("Welcome to the site");
  await expect(shown.nth(1)).toContainText("The north wing first");
  expect((await push(phoneLines)).applied).toBe(0);
  await expect(shown).toHaveCount(2);
  const after = await (await fetch(`http://127.0.0.1:${port}/changes?since=0&limit=500`, {
    headers: signed("GET", "/changes?since=0&limit=500", "", phone),
  })).json();
  expect(after.ops.filter((o) => o.entity_type === "transcript_line")).toEqual([]);

  await host.invoke("sync_unpair", { deviceId: phone.id });
  await host.invoke("sync_set_enabled", { on: false });
  expect(pageErrors).toEqual([]);
});
