import "./styles.css";
import { render } from "preact";
import { AudioCapture, RecordingController } from "./audio/capture";
import { RecordingStore } from "./audio/recording-store";
import { browserCaptureDeps } from "./audio/browser";
import { bridgeToken, hostKind, setBridgeState, watchBridge } from "./ipc";
import { startRouter } from "./router";
import { applyRememberedTheme } from "./theme";
import { App } from "./views/App";
import { TokenPrompt } from "./views/TokenPrompt";

// The theme of the last visit, before anything is drawn, so the page never flips theme.
applyRememberedTheme();

// Created once when the page loads.
const store = new RecordingStore();
const recording = new RecordingController(new AudioCapture(browserCaptureDeps(), store), store);
(window as unknown as Record<string, unknown>).__quorlenRecording = recording;

const root = document.getElementById("root")!;
let routerStarted = false;
let appShown = false;

function mount(): void {
  if (!routerStarted) startRouter();
  routerStarted = true;
  appShown = true;
  render(<App recording={recording} />, root);
}

// `restarted`: the program refused the token the page had, so it was started again.
function askForToken(restarted: boolean): void {
  appShown = false;
  render(<TokenPrompt restarted={restarted} recording={store.state.isRecording} onAccepted={() => { setBridgeState("answering"); mount(); }} />, root);
}

// The page follows its program: a program started again asks for its new token at once. A
// recording goes on meanwhile, its slices kept in the page until the program has them.
watchBridge((state) => {
  if (state === "token-refused" && appShown) askForToken(true);
});

if (hostKind() === "headless" && !bridgeToken(sessionStorage)) askForToken(false);
else mount();
