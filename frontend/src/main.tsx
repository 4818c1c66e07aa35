import "./styles.css";
import { render } from "preact";
import { AudioCapture, RecordingController } from "./audio/capture";
import { RecordingStore } from "./audio/recording-store";
import { browserCaptureDeps } from "./audio/browser";
import { bridgeToken, hostKind } from "./ipc";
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

function mount(): void {
  startRouter();
  render(<App recording={recording} />, root);
}

if (hostKind() === "headless" && !bridgeToken(sessionStorage)) render(<TokenPrompt onAccepted={mount} />, root);
else mount();
