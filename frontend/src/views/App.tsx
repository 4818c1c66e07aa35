// The shell: title bar, the navigation and the view of the current route.
import { useEffect, useRef, useState } from "preact/hooks";
import type { RecordingController } from "../audio/capture";
import { tellRecordingKept } from "../audio/recording-kept";
import { CalendarReminders } from "../components/CalendarReminders";
import { DatabaseNotice } from "../components/DatabaseNotice";
import { ProgramGone } from "../components/ProgramGone";
import { dismissErrors, Toasts } from "../components/Toasts";
import { firstControl, focusIfLost } from "../focus";
import { call, invoke } from "../ipc";
import { followEngineSettings } from "../audio/transcription";
import { loadPreferences } from "../preferences";
import { route, routeHref, isPlainRoute, type PlainView, type Route } from "../router";
import { loadSettings } from "../stores/settings";
import { CalendarView } from "./CalendarView";
import { LibraryView } from "./LibraryView";
import { FirstRunView } from "./FirstRunView";
import { GraphView } from "./GraphView";
import { IntegrationsView } from "./IntegrationsView";
import { MeetingView } from "./MeetingView";
import { MeetingsView } from "./MeetingsView";
import { MemoryView } from "./MemoryView";
import { ModelsView } from "./ModelsView";
import { NoteView } from "./NoteView";
import { NotesView } from "./NotesView";
import { ProfileView } from "./ProfileView";
import { SettingsView } from "./SettingsView";
import { TasksView } from "./TasksView";
import { applyActiveCustomTheme } from "./settings/AppearanceSection";
import { TitleBar } from "./TitleBar";
import { followTranscriptionsOffPage } from "./meeting/auto-transcribe";

const NAV: { view: Route["view"]; label: string }[] = [
  { view: "meetings", label: "Meetings" },
  { view: "notes", label: "Notes" },
  { view: "calendar", label: "Upcoming" },
  { view: "library", label: "Library" },
  { view: "models", label: "Models" },
  { view: "integrations", label: "Integrations" },
  { view: "tasks", label: "Tasks" },
  { view: "graph", label: "Graph" },
  { view: "memory", label: "Memory" },
  { view: "profile", label: "Memory profile" },
  { view: "settings", label: "Settings" },
];

// The views reached by their name alone.
const PLAIN: Record<PlainView, () => preact.JSX.Element> = {
  calendar: () => <CalendarView />,
  library: () => <LibraryView />,
  models: () => <ModelsView />,
  integrations: () => <IntegrationsView />,
  tasks: () => <TasksView />,
  graph: () => <GraphView />,
  profile: () => <ProfileView />,
  memory: () => <MemoryView />,
};

function CurrentView({ recording }: { recording: RecordingController }) {
  const r = route.value;
  if (r.view === "settings") return <SettingsView section={r.section} listDevices={() => recording.capture.enumerateDevices()} />;
  if (isPlainRoute(r)) return PLAIN[r.view]();
  if (r.view === "notes") return r.id ? <NoteView key={r.id} noteId={r.id} /> : <NotesView />;
  return r.id ? <MeetingView key={r.id} id={r.id} recording={recording} /> : <MeetingsView recording={recording} />;
}

export function App({ recording }: { recording: RecordingController }) {
  // The first-run flow covers the shell until it is finished or put off; a back end without it
  // (or one that cannot answer) shows the shell.
  const [firstRun, setFirstRun] = useState(false);
  useEffect(() => {
    void loadSettings();
    void loadPreferences();
    call("onboarding_is_required").then(setFirstRun, () => setFirstRun(false));
    applyActiveCustomTheme().catch(() => undefined);
    const off = followTranscriptionsOffPage(recording.store);
    const unfollow = followEngineSettings(invoke);
    const kept = tellRecordingKept();
    return () => {
      unfollow();
      for (const unlisten of [off, kept]) void unlisten.then((f) => f()).catch(() => undefined);
    };
  }, []);
  // An error belongs to the view where it happened; the compact menu closes once a view is picked.
  const [menuOpen, setMenuOpen] = useState(false);
  const where = routeHref(route.value);
  useEffect(() => {
    dismissErrors();
    setMenuOpen(false);
  }, [where]);
  // Once set-up is finished the keyboard focus goes to the first control of the view it opens.
  const wasFirstRun = useRef(false);
  useEffect(() => {
    if (wasFirstRun.current && !firstRun) focusIfLost(firstControl(document.getElementById("view")));
    wasFirstRun.current = firstRun;
  }, [firstRun]);
  // The window's own controls are on every screen: the window has no system frame. So is the
  // notice of a damaged database, kept in the same place so that finishing set-up leaves it up.
  if (firstRun) return <><TitleBar /><DatabaseNotice /><FirstRunView onDone={() => setFirstRun(false)} /></>;
  const current = route.value.view;
  return (
    <>
      <TitleBar />
      <DatabaseNotice />
      <ProgramGone />
      <div class="shell">
        <div class="compact-bar">
          <button type="button" class="btn" aria-expanded={menuOpen} aria-controls="main-nav" data-testid="menu-button"
            onClick={() => setMenuOpen(!menuOpen)}>
            <span aria-hidden="true">☰</span> Menu
          </button>
          <span class="compact-title">{NAV.find((n) => n.view === current)?.label}</span>
        </div>
        <nav id="main-nav" class={menuOpen ? "nav open" : "nav"} aria-label="Main"
          onKeyDown={(e) => { if (e.key === "Escape") setMenuOpen(false); }}>
          {NAV.map((n) => (
            <a key={n.view} href={routeHref({ view: n.view })} data-route={n.view} class={current === n.view ? "active" : ""}
              aria-current={current === n.view ? "page" : undefined} onClick={() => setMenuOpen(false)}>{n.label}</a>
          ))}
        </nav>
        <main id="view">
          <CurrentView recording={recording} />
        </main>
      </div>
      <CalendarReminders recording={recording} />
      <Toasts />
    </>
  );
}
