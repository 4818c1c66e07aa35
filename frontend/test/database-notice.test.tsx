// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/preact";
import { resetCommandAnswers } from "../src/capabilities";
import { DatabaseNotice } from "../src/components/DatabaseNotice";
import type { RecordingController } from "../src/audio/capture";
import { RecordingStore } from "../src/audio/recording-store";
import { App } from "../src/views/App";
import { fakeBackend } from "./fake-backend";

const backup = "/home/u/.local/share/com.quorlen.app/backups/quorlen-20261218T101010.000Z-pre-migration.db";

beforeEach(() => resetCommandAnswers());
afterEach(cleanup);

describe("database notice", () => {
  it("shows what a window opened after the check asks for, and offers no way to close it", async () => {
    fakeBackend({ db_check_status: () => ({ damaged: true, problem: "Page 7: btreeInitPage() returns error code 11", backup }) });
    render(<DatabaseNotice />);
    const notice = await screen.findByTestId("db-damaged");
    expect(notice.textContent).toContain("Page 7: btreeInitPage() returns error code 11");
    expect(screen.getByTestId("db-damaged-backup").textContent).toBe(backup);
    expect(notice.textContent).toContain("Quit Quorlen and restore the newest good backup");
    expect(notice.querySelector("button")).toBeNull();
  });

  it("appears when the check finds the damage while the window is open, also with no good backup", async () => {
    const backend = fakeBackend({ db_check_status: () => ({ damaged: false, problem: null, backup: null }) });
    render(<DatabaseNotice />);
    await waitFor(() => expect(backend.named("db_check_status")).toHaveLength(1));
    await waitFor(() => expect(backend.listening("db:damaged")).toBe(true));
    expect(screen.queryByTestId("db-damaged")).toBeNull();

    backend.emit("db:damaged", { problem: "database disk image is malformed", backup: null });
    const notice = await screen.findByTestId("db-damaged");
    expect(notice.textContent).toContain("database disk image is malformed");
    expect(notice.textContent).toContain("No good backup was found");
    expect(screen.queryByTestId("db-damaged-backup")).toBeNull();
  });

  // Set-up covers the shell on a first start, which is also when the copy or the check may find
  // the damage.
  const recording = { store: new RecordingStore(), capture: { enumerateDevices: async () => [] } } as unknown as RecordingController;
  it.each([
    ["told while set-up is open", false],
    ["answered to a window opened after the check", true],
  ])("shows above the first-run screen when %s", async (_what, answered) => {
    const damage = { problem: "quorlen.db failed its integrity check: database disk image is malformed", backup };
    const backend = fakeBackend({
      onboarding_is_required: () => true,
      db_check_status: () => (answered ? { damaged: true, ...damage } : { damaged: false, problem: null, backup: null }),
    });
    render(<App recording={recording} />);
    await screen.findByTestId("first-run");
    if (!answered) {
      await waitFor(() => expect(backend.listening("db:damaged")).toBe(true));
      backend.emit("db:damaged", damage);
    }
    const notice = await screen.findByTestId("db-damaged");
    expect(notice.textContent).toContain("database disk image is malformed");
    expect(screen.getByTestId("db-damaged-backup").textContent).toBe(backup);
    expect(screen.getByTestId("first-run")).toBeTruthy();
  });
});
