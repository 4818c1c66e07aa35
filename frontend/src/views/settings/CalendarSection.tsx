// Settings → Calendar: connect or disconnect each provider, the Microsoft application id, how
// often the reminders look at the calendar, and how many days ahead the events reach.
import { useEffect, useState } from "preact/hooks";
import type { CalendarProvider, Settings } from "../../api";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { plainError } from "../../errors";
import { saveFailureText, saveSetting } from "../../stores/settings";
import {
  LOOK_AHEAD_KEY, PROVIDERS, SYNC_FREQUENCIES, checkLookAhead, connectCalendar, connections, disconnectCalendar, loadConnections,
  setSyncFrequency, storedFrequency,
} from "../../stores/calendar";

function ProviderRow({ id, label }: { id: CalendarProvider; label: string }) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const c = connections.value[id];
  const connect = async () => {
    setBusy(true);
    setMessage("Finish the sign-in in your browser…");
    try {
      const email = await connectCalendar(id);
      setMessage(email ? null : "Connected; the account's address was not shared.");
    } catch (e) {
      setMessage(`Could not connect ${label}: ${plainError(e).text}`);
    } finally {
      setBusy(false);
    }
  };
  const disconnect = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await disconnectCalendar(id);
    } catch (e) {
      setMessage(`Could not disconnect ${label}: ${plainError(e).text}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="calendar-provider" data-testid={`calendar-${id}`}>
      <strong>{label}</strong>
      <span class="status" data-testid={`calendar-${id}-status`}>
        {!c ? "…" : c.isConnected ? `Connected${c.accountEmail ? ` as ${c.accountEmail}` : ""}` : "Not connected"}
      </span>
      {c?.isConnected
        ? <Button onClick={() => void disconnect()} busy={busy} data-testid={`calendar-${id}-disconnect`}>Disconnect</Button>
        : <Button variant="primary" onClick={() => void connect()} busy={busy} data-testid={`calendar-${id}-connect`}>Connect {label}</Button>}
      {message ? <span class="status" role="status" data-testid={`calendar-${id}-message`}>{message}</span> : null}
    </div>
  );
}

export function CalendarSection({ s }: { s: Settings }) {
  const [clientId, setClientId] = useState(String(s.microsoftClientId ?? ""));
  const [clientStatus, setClientStatus] = useState<string | null>(null);
  const [frequency, setFrequency] = useState(storedFrequency());
  const [frequencyError, setFrequencyError] = useState<string | null>(null);
  const [lookAhead, setLookAhead] = useState("7");
  const [lookAheadError, setLookAheadError] = useState<string | null>(null);
  const [lookAheadSaved, setLookAheadSaved] = useState(false);

  useEffect(() => {
    void loadConnections().catch(() => undefined);
    call("settings_get_value", { key: LOOK_AHEAD_KEY })
      .then((v) => { if (typeof v === "number" || typeof v === "string") setLookAhead(String(v)); })
      .catch(() => undefined);
  }, []);

  const saveClientId = async (value: string) => {
    try {
      await saveSetting("microsoftClientId", value.trim());
      setClientStatus("Saved.");
    } catch (e) {
      setClientStatus(saveFailureText("The Microsoft application id", e));
    }
  };
  const saveFrequency = async (minutes: number) => {
    setFrequency(minutes);
    try {
      await setSyncFrequency(minutes);
      setFrequencyError(null);
    } catch (e) {
      setFrequencyError(saveFailureText("The check frequency", e));
    }
  };
  const saveLookAhead = async (text: string) => {
    const problem = checkLookAhead(text);
    setLookAheadError(problem);
    setLookAheadSaved(false);
    if (problem) return;
    try {
      await call("settings_set_value", { key: LOOK_AHEAD_KEY, value: Number(text.trim()) });
      setLookAheadSaved(true);
    } catch (e) {
      setLookAheadError(saveFailureText("The look-ahead", e));
    }
  };

  return (
    <div class="settings-form" data-testid="calendar-settings">
      <p class="status">Connect a calendar to see your upcoming meetings and be reminded before they start.</p>
      {PROVIDERS.map((p) => <ProviderRow key={p.id} id={p.id} label={p.label} />)}
      <Field label="Microsoft application (client) id" hint={clientStatus ?? "From your own app registration in the Microsoft identity platform."} inline>
        {(id, d) => <input id={id} name="microsoftClientId" value={clientId} aria-describedby={d} autoComplete="off"
          onInput={(e) => { setClientId((e.target as HTMLInputElement).value); setClientStatus(null); }}
          onChange={(e) => void saveClientId((e.target as HTMLInputElement).value)} />}
      </Field>
      <Field label="Check the calendar every" error={frequencyError} inline>
        {(id, d) => (
          <select id={id} name="calendar.syncFrequency" value={String(frequency)} aria-describedby={d}
            onChange={(e) => void saveFrequency(Number((e.target as HTMLSelectElement).value))}>
            {SYNC_FREQUENCIES.map((m) => <option key={m} value={String(m)}>{m} minutes</option>)}
          </select>
        )}
      </Field>
      <Field label="Days ahead" hint={lookAheadSaved ? "Saved." : "How far ahead the upcoming events reach."} error={lookAheadError} inline>
        {(id, d) => <input id={id} name={LOOK_AHEAD_KEY} inputMode="numeric" value={lookAhead} aria-invalid={Boolean(lookAheadError)} aria-describedby={d}
          onInput={(e) => { setLookAhead((e.target as HTMLInputElement).value); setLookAheadError(null); setLookAheadSaved(false); }}
          onChange={(e) => void saveLookAhead((e.target as HTMLInputElement).value)} />}
      </Field>
    </div>
  );
}
