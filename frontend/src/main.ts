import "./styles.css";
import { h, clear } from "./dom";
import { titleBar } from "./titlebar";
import { renderSettings } from "./views/settings";
import { renderNotes, renderNote } from "./views/notes";
import { renderMeetings, renderMeeting } from "./views/meetings";
import { AudioCapture, RecordingController } from "./audio/capture";
import { RecordingStore } from "./audio/recording-store";
import { browserCaptureDeps } from "./audio/browser";
import { invoke } from "./ipc";

// Created once when the page loads.
const store = new RecordingStore();
const recording = new RecordingController(new AudioCapture(browserCaptureDeps(), store), store);
(window as unknown as Record<string, unknown>).__quorlenRecording = recording;

const views = [
  { route: "meetings", label: "Meetings" },
  { route: "notes", label: "Notes" },
  { route: "settings", label: "Settings" },
];

function navigate(route: string): void {
  if (location.hash !== `#${route}`) location.hash = route;
  else void render();
}

async function render(): Promise<void> {
  const main = document.getElementById("view")!;
  const [route, arg] = (location.hash.replace(/^#/, "") || "meetings").split("/");
  document.querySelectorAll(".nav a").forEach((a) => a.classList.toggle("active", a.getAttribute("data-route") === route || (route === "note" && a.getAttribute("data-route") === "notes") || (route === "meeting" && a.getAttribute("data-route") === "meetings")));
  clear(main);
  const view = h("div", { class: "view" });
  main.append(view);
  if (route === "settings") await renderSettings(view);
  else if (route === "notes") await renderNotes(view, (id) => navigate(`note/${id}`));
  else if (route === "note" && arg) await renderNote(view, arg);
  else if (route === "meeting" && arg) await renderMeeting(view, arg, recording);
  else await renderMeetings(view, (id) => navigate(`meeting/${id}`), recording);
}

function mount(): void {
  const root = document.getElementById("root")!;
  clear(root);
  root.append(titleBar(), h("div", { class: "shell" },
    h("nav", { class: "nav" }, ...views.map((v) => h("a", { href: `#${v.route}`, "data-route": v.route }, v.label))),
    h("main", { id: "view" })));
  window.addEventListener("hashchange", () => void render());
  void render();
  invoke<{ theme?: string }>("get_settings").then((s) => {
    if (s?.theme === "light" || s?.theme === "dark") document.documentElement.dataset.theme = s.theme;
  }).catch(() => {});
}

mount();
