// @vitest-environment happy-dom
// A meeting's summary that did not come: the failure stays with the meeting, says why in words,
// and offers to try again; a call waiting in the retry queue says what failed and when it goes out.
// The program's own automatic summary shows on every page, also one opened while it runs.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { resetCommandAnswers } from "../src/capabilities";
import { settings } from "../src/stores/settings";
import { RecordingStore } from "../src/audio/recording-store";
import type { RecordingController } from "../src/audio/capture";
import { MeetingView } from "../src/views/MeetingView";
import type { SummaryStatus } from "../src/api";
import { fakeBackend, type Handler } from "./fake-backend";

const recording = () => ({ store: new RecordingStore(), meetingId: null, capture: { getMicLevel: () => 0 } } as unknown as RecordingController);

function meeting(summarise: Handler) {
  let summary: unknown = null;
  // Where the back end says the meeting's summary stands; each change is also its event.
  const status: { now: SummaryStatus } = { now: { meetingId: "m1", state: "none", automatic: false, at: 0 } };
  const b = fakeBackend({
    llm_summary_status: () => status.now,
    storage_get_meeting: () => ({ id: "m1", title: "Sync", createdAt: 1, duration: null, status: "completed" }),
    storage_get_transcript_lines: () => [{ id: "l", speakerId: null, text: "We ship on Friday.", timestamp: 0 }],
    storage_get_summary: () => summary,
    db_get_speakers: () => [],
    db_get_actions_for_meeting: () => [],
    db_get_chat_messages: () => [],
    diarization_is_available: () => false,
    list_transcript_lines: () => [{ id: "x" }], list_speakers: () => [{ id: "y" }], list_actions: () => [],
    create_summary: () => ({}),
    // Answered at once, as the program answers a page's call: the summary's end follows as its
    // status and its event, so the page holds no request open while the model writes.
    llm_summarise_routed: (args) => {
      if (!args.meetingId) return null;
      expect(args.background).toBe(true);
      void (async () => {
        try {
          const made = await summarise(args);
          summary = { ...(made as object), createdAt: Date.now() };
          status.now = { meetingId: "m1", state: "done", automatic: false, at: Date.now() };
        } catch (e) {
          status.now = { meetingId: "m1", state: "failed", automatic: false, error: String(e), at: Date.now() };
        }
        b.emit("llm:summary-status", status.now);
      })();
      return null;
    },
  });
  const show = () => render(<MeetingView id="m1" recording={recording()} />);
  // The program's automatic summary moves on: the status and its event.
  const program = (state: SummaryStatus["state"], error?: string) => {
    status.now = { meetingId: "m1", state, automatic: true, at: Date.now(), ...(error ? { error } : {}) };
    b.emit("llm:summary-status", status.now);
  };
  return { b, show, program };
}

beforeEach(() => {
  resetCommandAnswers();
  localStorage.clear();
  settings.value = { status: "ready", value: { autoSummarise: true } };
});
afterEach(cleanup);

describe("a summary that did not come", () => {
  it("shows the program's automatic summary and its failure in words, also after leaving, until a retry succeeds", async () => {
    let answer: "bad" | "good" = "bad";
    const { b, show, program } = meeting(() => {
      if (answer === "bad") throw "Failed to read summary: the answer holds no JSON object";
      return { meetingId: "m1", tldr: "Ship on Friday", keyPoints: [], actionItems: [], decisions: [] };
    });
    show();
    await screen.findByTestId("summarise");
    await waitFor(() => expect(b.listenerCount("llm:summary-status")).toBe(1));
    b.emit("transcription:complete", { meetingId: "m1", segmentCount: 1 });
    program("running");
    expect((await screen.findByTestId("summary-progress")).textContent).toContain("Summarising the meeting automatically");

    // A page opened (or reloaded) while it runs shows it as well.
    cleanup();
    show();
    expect((await screen.findByTestId("summary-progress")).textContent).toContain("Summarising the meeting automatically");
    await waitFor(() => expect(b.listenerCount("llm:summary-status")).toBe(1));
    program("failed", "Failed to read summary: the answer holds no JSON object");
    const failure = await screen.findByTestId("summary-failure");
    expect(failure.textContent).toMatch(/^The automatic summary failed: The model's answer could not be read/);
    expect(failure.querySelector("a")?.getAttribute("href")).toBe("#/settings/ai");
    expect(screen.queryByTestId("summary-progress")).toBeNull();

    // Away and back: the failure is still there, not "No summary yet." alone.
    cleanup();
    show();
    expect((await screen.findByTestId("summary-failure")).textContent).toContain("The automatic summary failed");
    expect(b.named("llm_summarise_routed").filter((c) => c.args.meetingId)).toHaveLength(0);

    answer = "good";
    fireEvent.click(screen.getByTestId("summary-retry"));
    expect(await screen.findByTestId("summary-tldr")).toHaveProperty("textContent", "Ship on Friday");
    await waitFor(() => expect(screen.queryByTestId("summary-failure")).toBeNull());
    cleanup();
    show();
    await screen.findByTestId("summary-tldr");
    expect(screen.queryByTestId("summary-failure")).toBeNull();
    expect(b.named("llm_summarise_routed").filter((c) => c.args.meetingId)).toHaveLength(1);
  });

  it("says why a call waits in the retry queue and that it goes out again by itself", async () => {
    const { show } = meeting(() => {
      throw 'OFFLINE_FAILURE:{"queuedId":7,"providerId":"anthropic","modelId":"m","originalError":"error trying to connect: dns error: failed to look up address information","localFallback":null}';
    });
    show();
    fireEvent.click(await screen.findByTestId("summarise"));
    const notice = await screen.findByTestId("summary-failure");
    expect(notice.textContent).toContain("Queued for retry: the call to Anthropic did not go through. The server's name could not be found");
    expect(notice.textContent).toContain("It is sent again by itself when Anthropic can be reached.");
    expect(screen.getByTestId("summary-retry").textContent).toBe("Try again now");
  });
});
