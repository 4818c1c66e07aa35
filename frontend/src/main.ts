import "./styles.css";
import { h, clear, errorText, applyTheme } from "./dom";
import { titleBar } from "./titlebar";
import { renderSettings } from "./views/settings";
import { renderNotes, renderNote } from "./views/notes";
import { renderMeetings, renderMeeting } from "./views/meetings";
import { AudioCapture, RecordingController } from "./audio/capture";
import { RecordingStore } from "./audio/recording-store";
import { browserCaptureDeps } from "./audio/browser";
import { invoke, hostKind, bridgeToken, saveBridgeToken, UNAUTHORIZED } from "./ipc";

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
  if (route === "settings") await renderSettings(view, () => recording.capture.enumerateDevices());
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
  invoke<{ theme?: string }>("get_settings").then((s) => applyTheme(s?.theme)).catch(() => {});
}

// Without a window the page talks to the loopback bridge, which needs its access token. The
// program never shows it; the user reads it from bridge.json once per browser session.
function askForToken(): Promise<void> {
  const root = document.getElementById("root")!;
  clear(root);
  return new Promise((resolve) => {
    const input = h("input", { type: "password", name: "token", autocomplete: "off", "data-testid": "token-input", placeholder: "Access token" });
    const message = h("p", { class: "error", role: "alert", hidden: true });
    const form = h("form", { class: "token-prompt", "data-testid": "token-prompt", onsubmit: async (e) => {
      e.preventDefault();
      const token = (input as HTMLInputElement).value.trim();
      if (!token) return;
      saveBridgeToken(sessionStorage, token);
      try {
        await invoke("get_platform");
        resolve();
      } catch (err) {
        saveBridgeToken(sessionStorage, null);
        message.textContent = errorText(err) === UNAUTHORIZED ? "This token was not accepted." : errorText(err);
        message.hidden = false;
      }
    } },
      h("h1", {}, "Quorlen"),
      h("p", {}, "Quorlen is running without a window. Enter the access token from the file bridge.json in Quorlen's data folder (usually ~/.local/share/Quorlen/)."),
      message,
      input,
      h("button", { type: "submit", "data-testid": "token-submit" }, "Continue"));
    root.append(titleBar(), h("div", { class: "token-page" }, form));
    (input as HTMLInputElement).focus();
  });
}

async function start(): Promise<void> {
  if (hostKind() === "headless" && !bridgeToken(sessionStorage)) await askForToken();
  mount();
}

void start();
