// Devices: sync with phones and other computers on this network. The service's switch and port,
// this desktop's name, pairing by a six-digit code that runs out after three minutes, and the
// paired devices with a way to unpair each.
import { useEffect, useState } from "preact/hooks";
import type { SyncDevice, SyncPairing, SyncSelf, SyncStatus } from "../../api";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { Loadable, type LoadState } from "../../components/Loadable";
import { showToast } from "../../components/Toasts";
import { errorText } from "../../errors";
import { checkPort } from "../../stores/settings";

const CODE_LIFETIME_S = 180;

interface Overview { self: SyncSelf; status: SyncStatus; devices: SyncDevice[] }

async function loadOverview(): Promise<Overview> {
  const [self, status, devices] = await Promise.all([call("sync_get_self"), call("sync_status"), call("sync_list_devices")]);
  return { self, status, devices };
}

function lastSeen(at: string | null): string {
  if (!at) return "never";
  // The database writes UTC as "YYYY-MM-DD HH:MM:SS".
  const d = new Date(at.includes("T") ? at : `${at.replace(" ", "T")}Z`);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString();
}

function PairingCode({ pairing, issuedAt, onDone }: { pairing: SyncPairing; issuedAt: number; onDone: () => void }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const left = Math.max(0, CODE_LIFETIME_S - Math.floor((now - issuedAt) / 1000));
  return (
    <div class="panel sync-pairing" data-testid="sync-pairing" aria-live="polite">
      <div class="sync-code" data-testid="sync-code" aria-label="Pairing code">{left > 0 ? pairing.code : "------"}</div>
      <div class="status" data-testid="sync-code-expiry">
        {left > 0 ? `Enter this code on the other device within ${left} s.` : "This code has run out. Make a new one."}
      </div>
      <div class="status">Address: <code data-testid="sync-address">{pairing.host}:{pairing.port}</code></div>
      <div class="toolbar"><Button small onClick={onDone}>Done</Button></div>
    </div>
  );
}

function DeviceRow({ device, onUnpaired }: { device: SyncDevice; onUnpaired: () => void }) {
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const unpair = async () => {
    setBusy(true);
    try {
      await call("sync_unpair", { deviceId: device.deviceId });
      showToast(`${device.displayName || device.deviceId} is no longer paired.`);
      onUnpaired();
    } catch (e) {
      showToast(`Could not unpair: ${errorText(e)}`, "error");
      setBusy(false);
    }
  };
  return (
    <li class="sync-device" data-testid="sync-device">
      <div>
        <strong>{device.displayName || device.deviceId}</strong>
        <div class="status">{device.deviceId} · last seen {lastSeen(device.lastSeenAt)}</div>
      </div>
      <div class="toolbar">
        {confirming ? (
          <>
            <Button small variant="danger" busy={busy} onClick={() => void unpair()} data-testid="sync-unpair-confirm">Unpair</Button>
            <Button small onClick={() => setConfirming(false)} disabled={busy}>Keep</Button>
          </>
        ) : (
          <Button small onClick={() => setConfirming(true)} data-testid="sync-unpair">Unpair…</Button>
        )}
      </div>
    </li>
  );
}

export function DevicesSection() {
  const [state, setState] = useState<LoadState<Overview>>({ status: "loading" });
  const [port, setPort] = useState("");
  const [portError, setPortError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // `known`: the devices paired when the code was made, so the one that uses it stands out.
  const [pairing, setPairing] = useState<{ value: SyncPairing; issuedAt: number; known: string[] } | null>(null);
  // The switch shows the user's choice at once, while the service starts or stops.
  const [switching, setSwitching] = useState<boolean | null>(null);

  const refresh = async (resetPort = false, shown = pairing) => {
    try {
      const value = await loadOverview();
      setState({ status: "ready", value });
      if (resetPort) setPort(String(value.status.port));
      // A code is good for one device: once a new device is listed, it has been used.
      const joined = shown && value.devices.find((d) => !shown.known.includes(d.deviceId));
      if (joined) {
        setPairing(null);
        showToast(`${joined.displayName || joined.deviceId} is paired.`);
      }
    } catch (error) {
      setState({ status: "error", error });
    }
  };
  useEffect(() => { void refresh(true); }, []);
  // While a code is shown, the list follows so the new device appears once it pairs.
  useEffect(() => {
    if (!pairing) return;
    const t = setInterval(() => void refresh(false, pairing), 3000);
    return () => clearInterval(t);
  }, [pairing]);

  const run = async (what: string, action: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      showToast(`${what}: ${errorText(e)}`, "error");
    } finally {
      setBusy(false);
      await refresh();
    }
  };

  const savePort = () => {
    const problem = checkPort(port);
    setPortError(problem);
    if (problem) return;
    void run("Could not change the port", async () => {
      await call("sync_set_port", { port: Number(port.trim()) });
      // A service switched on but not listening (its port was taken) is started on the new port;
      // on its own the port takes effect only at the next start.
      const status = await call("sync_status");
      if (status.enabled && !status.running) await call("sync_set_enabled", { on: true });
    });
  };

  return (
    <Loadable state={state} label="the sync service">
      {({ self, status, devices }) => (
        <div class="sync-section" data-testid="sync-section">
          <p class="hint">Phones and other computers on this network can pair with this desktop and keep tasks, note cards and meetings in step. Nothing goes through the internet.</p>
          <Field label="Sync with devices on this network" inline>
            {(id) => <input id={id} type="checkbox" name="sync.enabled" checked={switching ?? status.enabled} disabled={busy} data-testid="sync-enabled"
              onChange={(e) => {
                const on = (e.target as HTMLInputElement).checked;
                setSwitching(on);
                void run("Could not switch sync", () => call("sync_set_enabled", { on })).finally(() => setSwitching(null));
              }} />}
          </Field>
          <div class="status" role="status" data-testid="sync-state">
            {status.running ? `Listening on port ${status.port}.` : status.enabled ? "Switched on but not listening: the port may be in use." : "Switched off."}
          </div>
          <form class="toolbar" onSubmit={(e) => { e.preventDefault(); savePort(); }}>
            <Field label="Port" error={portError} inline>
              {(id, d) => <input id={id} name="sync.port" inputMode="numeric" value={port} aria-invalid={Boolean(portError)} aria-describedby={d}
                data-testid="sync-port" onInput={(e) => { setPort((e.target as HTMLInputElement).value); setPortError(null); }} />}
            </Field>
            <Button type="submit" small busy={busy}>Save port</Button>
          </form>
          <div class="status">This desktop: <strong data-testid="sync-self-name">{self.name}</strong> (<code data-testid="sync-self-id">{self.deviceId}</code>)</div>

          <h3>Paired devices</h3>
          <div class="toolbar">
            <Button variant="primary" busy={busy} disabled={!status.running} data-testid="sync-pair" onClick={() => void run("Could not make a pairing code", async () => {
              const value = await call("sync_generate_pairing");
              setPairing({ value, issuedAt: Date.now(), known: devices.map((d) => d.deviceId) });
            })}>Pair a device</Button>
          </div>
          {status.running ? null : <div class="status" data-testid="sync-pair-hint">
            {status.enabled ? "A device can pair once the service listens: save a free port." : "Switch sync on to pair a device."}
          </div>}
          {/* A code is only of use while the service listens for the device that enters it. */}
          {pairing && status.running ? <PairingCode pairing={pairing.value} issuedAt={pairing.issuedAt} onDone={() => setPairing(null)} /> : null}
          {devices.length === 0 ? (
            <div class="empty-state" data-testid="sync-no-devices"><strong>No devices are paired yet.</strong>Use “Pair a device” and enter the code on the phone or computer.</div>
          ) : (
            <ul class="sync-devices" data-testid="sync-devices">
              {devices.map((d) => <DeviceRow key={d.deviceId} device={d} onUnpaired={() => void refresh()} />)}
            </ul>
          )}
        </div>
      )}
    </Loadable>
  );
}
