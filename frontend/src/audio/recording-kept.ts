// A paired device deleted the meeting this window is recording. The back end keeps the recording
// (it is the newer change) and gives the meeting back to that device; the window says so, so the
// user is not surprised when the meeting reappears there.
import { listen, type Unlisten } from "../ipc";
import { ERROR_MS, showToast } from "../components/Toasts";

export const RECORDING_KEPT_TEXT =
  "A paired device deleted the meeting you are recording. The recording goes on, and the meeting returns to that device.";

export function tellRecordingKept(): Promise<Unlisten> {
  return listen("sync://recording-kept", () => showToast(RECORDING_KEPT_TEXT, "info", ERROR_MS));
}
