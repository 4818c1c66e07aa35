// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/preact";
import { resetCommandAnswers } from "../src/capabilities";
import type { RecordingController } from "../src/audio/capture";
import { RECORDING_KEPT_TEXT } from "../src/audio/recording-kept";
import { RecordingStore } from "../src/audio/recording-store";
import { toasts } from "../src/components/Toasts";
import { App } from "../src/views/App";
import { fakeBackend } from "./fake-backend";

beforeEach(() => resetCommandAnswers());
afterEach(() => {
  cleanup();
  toasts.value = [];
});

describe("a paired device's delete of the meeting being recorded", () => {
  it("is told in the window, whichever view is open", async () => {
    const recording = { store: new RecordingStore(), capture: { enumerateDevices: async () => [] } } as unknown as RecordingController;
    const backend = fakeBackend({ onboarding_is_required: () => false });
    render(<App recording={recording} />);
    await waitFor(() => expect(backend.listening("sync://recording-kept")).toBe(true));
    expect(screen.queryByText(RECORDING_KEPT_TEXT)).toBeNull();
    backend.emit("sync://recording-kept", "m1");
    expect(await screen.findByText(RECORDING_KEPT_TEXT)).toBeTruthy();
  });
});
