// The shell: title bar, the navigation and the view of the current route.
import { useEffect } from "preact/hooks";
import type { RecordingController } from "../audio/capture";
import { Toasts } from "../components/Toasts";
import { loadPreferences } from "../preferences";
import { route, routeHref, type Route } from "../router";
import { loadSettings } from "../stores/settings";
import { IntegrationsView } from "./IntegrationsView";
import { MeetingView } from "./MeetingView";
import { MeetingsView } from "./MeetingsView";
import { NoteView } from "./NoteView";
import { NotesView } from "./NotesView";
import { SettingsView } from "./SettingsView";
import { TitleBar } from "./TitleBar";

const NAV: { view: Route["view"]; label: string }[] = [
  { view: "meetings", label: "Meetings" },
  { view: "notes", label: "Notes" },
  { view: "integrations", label: "Integrations" },
  { view: "settings", label: "Settings" },
];

function CurrentView({ recording }: { recording: RecordingController }) {
  const r = route.value;
  if (r.view === "settings") return <SettingsView section={r.section} listDevices={() => recording.capture.enumerateDevices()} />;
  if (r.view === "integrations") return <IntegrationsView />;
  if (r.view === "notes") return r.id ? <NoteView key={r.id} noteId={r.id} /> : <NotesView />;
  return r.id ? <MeetingView key={r.id} id={r.id} recording={recording} /> : <MeetingsView recording={recording} />;
}

export function App({ recording }: { recording: RecordingController }) {
  useEffect(() => {
    void loadSettings();
    void loadPreferences();
  }, []);
  const current = route.value.view;
  return (
    <>
      <TitleBar />
      <div class="shell">
        <nav class="nav" aria-label="Main">
          {NAV.map((n) => (
            <a key={n.view} href={routeHref({ view: n.view })} data-route={n.view} class={current === n.view ? "active" : ""}
              aria-current={current === n.view ? "page" : undefined}>{n.label}</a>
          ))}
        </nav>
        <main id="view">
          <CurrentView recording={recording} />
        </main>
      </div>
      <Toasts />
    </>
  );
}
