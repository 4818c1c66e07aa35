// The start-up the front-end test files share: one headless program for a file's tests, run in
// order, and pages opened on the front end it serves with the bridge token already given.
import { test, expect } from "./playwright.mjs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { startHeadless } from "./headless_host.mjs";

const out = process.env.QUORLEN_E2E_OUT || join(tmpdir(), "quorlen-e2e");

// Keeps a screenshot of the page in QUORLEN_E2E_OUT.
export const shot = (page, name) => page.screenshot({ path: join(out, `e2e_${name}.png`), fullPage: false });

// Registers the file's start-up and shut-down. `host` is filled in when the program has started
// (`afterStart(host)` then seeds what the file's tests need). Errors thrown on the pages `open`
// opened are collected in `pageErrors` and fail the file at shut-down, unless `errorsAtEnd` is
// false because one of its tests checks them itself.
export function servedApp({ afterStart, errorsAtEnd = true, ...startOptions } = {}) {
  const host = {};
  const pageErrors = [];
  test.describe.configure({ mode: "serial" });
  test.beforeAll(async () => {
    Object.assign(host, await startHeadless(startOptions));
    if (afterStart) await afterStart(host);
  });
  test.afterAll(async () => {
    await host.stop?.();
    if (errorsAtEnd) expect(pageErrors).toEqual([]);
  });
  const open = async (page, hash = "", { nav = "visible" } = {}) => {
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.addInitScript((token) => sessionStorage.setItem("quorlen.bridgeToken", token), host.token);
    await page.goto(`${host.base}/${hash}`);
    await page.locator("nav.nav").waitFor({ state: nav });
  };
  return { host, pageErrors, open };
}
