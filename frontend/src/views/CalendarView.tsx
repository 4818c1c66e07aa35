// "Upcoming": the connected calendars' events by day, and a form to add an event.
import { useEffect, useState } from "preact/hooks";
import type { CalendarEvent, CalendarProvider } from "../api";
import { call } from "../ipc";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { Field } from "../components/Field";
import { Loadable } from "../components/Loadable";
import { showToast } from "../components/Toasts";
import { errorText } from "../errors";
import { routeHref } from "../router";
import { PROVIDERS, anyConnected, connections, loadConnections, loadEvents, safeLink, upcoming } from "../stores/calendar";

const dayKey = (ms: number) => new Date(ms).toDateString();
const time = (ms: number) => new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

function byDay(events: CalendarEvent[]): [string, CalendarEvent[]][] {
  const days = new Map<string, CalendarEvent[]>();
  for (const e of events) {
    const k = dayKey(e.startTime);
    if (!days.has(k)) days.set(k, []);
    days.get(k)!.push(e);
  }
  return [...days.entries()];
}

function EventItem({ e }: { e: CalendarEvent }) {
  const link = safeLink(e.meetingUrl);
  return (
    <li class="calendar-event" data-testid="calendar-event">
      <span class="calendar-time">{time(e.startTime)}–{time(e.endTime)}</span>
      <div>
        <strong>{e.title}</strong>
        {e.location ? <span class="meta"> · {e.location}</span> : null}
        {e.attendees.length ? <div class="meta">{e.attendees.map((a) => a.name).join(", ")}</div> : null}
        {link ? <a href={link} target="_blank" rel="noopener noreferrer">Join</a> : null}
      </div>
    </li>
  );
}

// The datetime-local text of an instant, in local time.
function localInput(ms: number): string {
  const d = new Date(ms - new Date(ms).getTimezoneOffset() * 60000);
  return d.toISOString().slice(0, 16);
}

function NewEventForm({ onCreated }: { onCreated: () => void }) {
  const connected = PROVIDERS.filter((p) => connections.value[p.id]?.isConnected);
  const soon = Math.ceil(Date.now() / 3_600_000) * 3_600_000;
  const [provider, setProvider] = useState<CalendarProvider | "">(connected[0]?.id ?? "");
  const [title, setTitle] = useState("");
  const [start, setStart] = useState(localInput(soon));
  const [end, setEnd] = useState(localInput(soon + 1_800_000));
  const [attendees, setAttendees] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!connected.length) return null;
  const chosen = provider || connected[0].id;

  const submit = async (ev: Event) => {
    ev.preventDefault();
    const startMs = new Date(start).getTime();
    const endMs = new Date(end).getTime();
    const list = attendees.split(/[,;\s]+/).map((a) => a.trim()).filter(Boolean);
    if (!title.trim()) return setError("Give the event a title.");
    if (!Number.isFinite(startMs) || !Number.isFinite(endMs)) return setError("Enter a start and an end.");
    if (endMs <= startMs) return setError("The end must be after the start.");
    const bad = list.find((a) => !/^[^@\s]+@[^@\s]+$/.test(a));
    if (bad) return setError(`“${bad}” is not an e-mail address.`);
    setError(null);
    setBusy(true);
    try {
      await call("calendar_create_event", { provider: chosen, title: title.trim(), startMs, endMs, attendees: list });
      showToast("Event created.");
      setTitle("");
      setAttendees("");
      onCreated();
    } catch (e) {
      setError(`The event was not created: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="panel settings-form" onSubmit={submit} noValidate data-testid="calendar-new-event">
      <h2>New event</h2>
      {connected.length > 1 ? (
        <Field label="Calendar" inline>
          {(id) => (
            <select id={id} value={chosen} onChange={(e) => setProvider((e.target as HTMLSelectElement).value as CalendarProvider)}>
              {connected.map((p) => <option key={p.id} value={p.id}>{p.label}</option>)}
            </select>
          )}
        </Field>
      ) : null}
      <Field label="Title" inline>{(id) => <input id={id} name="title" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />}</Field>
      <Field label="Starts" inline>{(id) => <input id={id} name="start" type="datetime-local" value={start} onInput={(e) => setStart((e.target as HTMLInputElement).value)} />}</Field>
      <Field label="Ends" inline>{(id) => <input id={id} name="end" type="datetime-local" value={end} onInput={(e) => setEnd((e.target as HTMLInputElement).value)} />}</Field>
      <Field label="Invite (e-mail addresses)" inline>
        {(id) => <input id={id} name="attendees" value={attendees} placeholder="ann@example.com, bo@example.com" onInput={(e) => setAttendees((e.target as HTMLInputElement).value)} />}
      </Field>
      {error ? <p class="field-error" role="alert" data-testid="calendar-new-event-error">{error}</p> : null}
      <div class="toolbar"><Button type="submit" variant="primary" busy={busy}>Create event</Button></div>
    </form>
  );
}

export function CalendarView() {
  const [ready, setReady] = useState(false);
  const refresh = () => void loadEvents();
  useEffect(() => {
    loadConnections().catch(() => undefined).finally(() => setReady(true));
    refresh();
  }, []);
  return (
    <div class="view" data-testid="calendar-view">
      <div class="view-header">
        <h1>Upcoming</h1>
        <Button onClick={refresh} data-testid="calendar-refresh">Refresh</Button>
      </div>
      <Loadable state={upcoming.value} label="the upcoming events">
        {(events) => (
          <div class="panel">
            {!events.length ? (
              ready && !anyConnected()
                ? <EmptyState title="No calendar connected" testId="calendar-empty">Connect Google or Microsoft in <a href={routeHref({ view: "settings", section: "calendar" })}>Settings → Calendar</a>.</EmptyState>
                : <EmptyState title="Nothing coming up" testId="calendar-empty">No events in the days ahead.</EmptyState>
            ) : byDay(events).map(([day, list]) => (
              <section key={day} class="calendar-day">
                <h2>{new Date(list[0].startTime).toLocaleDateString([], { weekday: "long", day: "numeric", month: "long" })}</h2>
                <ul class="list calendar-events">{list.map((e) => <EventItem key={`${e.provider}-${e.id}`} e={e} />)}</ul>
              </section>
            ))}
          </div>
        )}
      </Loadable>
      <NewEventForm onCreated={refresh} />
    </div>
  );
}
