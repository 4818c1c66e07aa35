// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { DevicesSection } from "../src/views/settings/DevicesSection";
import { fakeBackend } from "./fake-backend";

afterEach(cleanup);

describe("settings › devices", () => {
  let status: { enabled: boolean; port: number; running: boolean; deviceCount: number };
  let devices: { deviceId: string; displayName: string; lastSeenAt: string | null; lastPullSeq: number }[];
  const backend = () => fakeBackend({
    sync_get_self: () => ({ deviceId: "desktop-work-0f3a", name: "Work" }),
    sync_status: () => ({ ...status, deviceCount: devices.length }),
    sync_list_devices: () => devices,
    sync_set_enabled: ({ on }) => { status = { ...status, enabled: on, running: on }; return null; },
    sync_set_port: ({ port }) => { status = { ...status, port }; return null; },
    sync_generate_pairing: () => ({ host: "192.168.1.20", port: status.port, code: "004217", serverDeviceId: "desktop-work-0f3a" }),
    sync_unpair: ({ deviceId }) => { devices = devices.filter((d) => d.deviceId !== deviceId); return null; },
  });
  beforeEach(() => {
    status = { enabled: false, port: 8765, running: false, deviceCount: 0 };
    devices = [{ deviceId: "phone-1", displayName: "Phone", lastSeenAt: "2026-12-01 10:00:00", lastPullSeq: 4 }];
  });

  it("switches sync on, shows a code with its time left, and unpairs only after a confirmation", async () => {
    const b = backend();
    render(<DevicesSection />);
    expect((await screen.findByTestId("sync-self-id")).textContent).toBe("desktop-work-0f3a");
    expect(screen.getByTestId("sync-state").textContent).toBe("Switched off.");

    fireEvent.click(screen.getByTestId("sync-enabled"));
    await waitFor(() => expect(screen.getByTestId("sync-state").textContent).toBe("Listening on port 8765."));
    expect(b.named("sync_set_enabled").map((c) => c.args)).toEqual([{ on: true }]);

    fireEvent.click(screen.getByTestId("sync-pair"));
    expect((await screen.findByTestId("sync-code")).textContent).toBe("004217");
    expect(screen.getByTestId("sync-code-expiry").textContent).toMatch(/within 1[78]\d s/);
    expect(screen.getByTestId("sync-address").textContent).toBe("192.168.1.20:8765");

    fireEvent.click(screen.getByTestId("sync-unpair"));
    expect(b.named("sync_unpair")).toEqual([]);
    fireEvent.click(screen.getByTestId("sync-unpair-confirm"));
    await screen.findByTestId("sync-no-devices");
    expect(b.named("sync_unpair").map((c) => c.args)).toEqual([{ deviceId: "phone-1" }]);
  });

  it("takes the code off the screen once a new device used it, and lists that device", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      status = { ...status, enabled: true, running: true };
      backend();
      render(<DevicesSection />);
      fireEvent.click(await screen.findByTestId("sync-pair"));
      await screen.findByTestId("sync-code");
      // The list is read again while the code shows; a pull of an already paired device is no pairing.
      devices = [{ ...devices[0], lastSeenAt: "2026-12-01 10:05:00" }];
      await vi.advanceTimersByTimeAsync(3000);
      expect(screen.getByTestId("sync-code").textContent).toBe("004217");

      devices = [{ deviceId: "tablet-1", displayName: "Tablet", lastSeenAt: null, lastPullSeq: 0 }, ...devices];
      await vi.advanceTimersByTimeAsync(3000);
      await waitFor(() => expect(screen.queryByTestId("sync-pairing")).toBeNull());
      expect(screen.getAllByTestId("sync-device").map((r) => r.querySelector("strong")?.textContent)).toEqual(["Tablet", "Phone"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("refuses a port outside 1..65535 without calling the back end", async () => {
    const b = backend();
    render(<DevicesSection />);
    const port = (await screen.findByTestId("sync-port")) as HTMLInputElement;
    expect(port.value).toBe("8765");
    fireEvent.input(port, { target: { value: "70000" } });
    fireEvent.click(screen.getByText("Save port"));
    expect((await screen.findByRole("alert")).textContent).toBe("A port is a whole number between 1 and 65535.");
    expect(b.named("sync_set_port")).toEqual([]);
    fireEvent.input(port, { target: { value: "9100" } });
    fireEvent.click(screen.getByText("Save port"));
    await waitFor(() => expect(b.named("sync_set_port").map((c) => c.args)).toEqual([{ port: 9100 }]));
  });
});
