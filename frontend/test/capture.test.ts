import { describe, expect, it, vi } from "vitest";
import { AudioCapture, CANNOT_START_UNREACHABLE, MEETING_DELETED, RECORDING_RUNNING, RecordingController, chooseMimeType, readCaptureSettings, startFailureMessage, type CaptureDeps, type RecorderLike } from "../src/audio/capture";
import { UNAUTHORIZED } from "../src/ipc";
import { RecordingStore } from "../src/audio/recording-store";

class FakeRecorder implements RecorderLike {
  state: "inactive" | "recording" | "paused" = "inactive";
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  timeslice = 0;
  constructor(readonly mimeType: string) {}
  start(t: number) { this.state = "recording"; this.timeslice = t; }
  stop() { this.state = "inactive"; setTimeout(() => this.onstop?.(), 0); }
  pause() { this.state = "paused"; }
  resume() { this.state = "recording"; }
  emit(bytes: number[]) { this.ondataavailable?.({ data: new Blob([new Uint8Array(bytes)]) }); }
}

function fakeStream() {
  const track = { stop: vi.fn() };
  return { stream: { getTracks: () => [track] } as unknown as MediaStream, track };
}

function setup(over: Partial<CaptureDeps> = {}, settings: Record<string, unknown> = {}) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const { stream, track } = fakeStream();
  let recorder: FakeRecorder | null = null;
  const listeners = new Map<string, (p: unknown) => void>();
  const node = () => ({ connect: vi.fn(), gain: { value: 0 }, fftSize: 0, smoothingTimeConstant: 0 });
  const gains: any[] = [];
  const ctx = {
    createMediaStreamSource: () => node(),
    createGain: () => { const g = node(); gains.push(g); return g; },
    createAnalyser: () => node(),
    close: vi.fn(async () => {}),
  };
  const deps: CaptureDeps = {
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => { calls.push({ cmd, args }); return null; }),
    listen: vi.fn(async (name: string, h: (p: unknown) => void) => { listeners.set(name, h); return () => listeners.delete(name); }),
    getUserMedia: vi.fn(async () => stream),
    enumerateDevices: async () => [],
    createAudioContext: () => ctx as unknown as AudioContext,
    isTypeSupported: (t) => t === "audio/mp4",
    createRecorder: (_s, mime) => (recorder = new FakeRecorder(mime ?? "")),
    startVad: vi.fn(async () => ({ destroy: vi.fn(async () => {}) })),
    readSetting: (k) => settings[k],
    sleep: vi.fn(async () => {}),
    now: () => 1000,
    random: () => 0.5,
    log: { warn: vi.fn(), error: vi.fn() },
    ...over,
  };
  const store = new RecordingStore();
  const capture = new AudioCapture(deps, store);
  return { deps, calls, capture, store, track, ctx, gains, listeners, recorder: () => recorder! };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("audio capture", () => {
  it("starts with defaults, tells the back end the chosen type and sends slices in order", async () => {
    const s = setup();
    await s.capture.start("m1");
    expect(s.deps.getUserMedia).toHaveBeenCalledWith({ audio: { autoGainControl: true, noiseSuppression: true, echoCancellation: true } });
    expect(s.calls[0]).toEqual({ cmd: "audio_start", args: { meetingId: "m1", mimeType: "audio/mp4" } });
    expect(s.gains[0].gain.value).toBe(1);
    expect((s.deps.startVad as any).mock.calls[0][0].positiveSpeechThreshold).toBe(0.3);
    expect(s.recorder().timeslice).toBe(2000);

    // A slow first call must not let the second slice overtake it.
    let release!: () => void;
    (s.deps.invoke as any).mockImplementationOnce(async (cmd: string, args: any) => {
      await new Promise<void>((r) => (release = r));
      s.calls.push({ cmd, args });
    });
    s.recorder().emit([1, 2]);
    s.recorder().emit([]);
    s.recorder().emit([3]);
    await flush();
    release();
    await s.capture.stop();
    const writes = s.calls.filter((c) => c.cmd === "audio_write_chunk").map((c) => c.args);
    // Each call names its meeting: another page may record another meeting at the same time.
    // Each names where it begins in the recording.
    expect(writes).toEqual([{ meetingId: "m1", chunk: [1, 2], offset: 0 }, { meetingId: "m1", chunk: [3], offset: 2 }]);
    expect(s.calls.at(-1)).toEqual({ cmd: "audio_stop", args: { meetingId: "m1" } });
    expect(s.deps.sleep).toHaveBeenCalledWith(300);
    expect(s.track.stop).toHaveBeenCalled();
    expect(s.ctx.close).toHaveBeenCalled();
  });

  it("stops the recording with a clear error when the first slice cannot be saved", async () => {
    const s = setup();
    const store = s.store;
    const controller = new RecordingController(s.capture, store);
    await controller.startRecording("m1");
    (s.deps.invoke as any).mockImplementationOnce(async () => { throw "disk full"; });
    s.recorder().emit([9]);
    s.recorder().emit([10]);
    await vi.waitFor(() => expect(store.state.isRecording).toBe(false));
    expect(store.state.error).toMatch(/first part of the recording could not be saved.*disk full/);
    expect(s.calls.some((c) => c.cmd === "audio_write_chunk")).toBe(false);
    expect(s.calls.at(-1)!.cmd).toBe("audio_stop");
  });

  it("carries on a recording the program closed meanwhile, and stops in the program's words when it cannot", async () => {
    const closed = "No recording is open for this meeting, so this audio is not being kept";
    const stopped = "This recording was already closed (its meeting is completed), so it cannot be carried on.";
    for (const resumable of [true, false]) {
      const s = setup();
      const controller = new RecordingController(s.capture, s.store);
      await controller.startRecording("m1");
      s.recorder().emit([1]);
      await vi.waitFor(() => expect(s.calls.filter((c) => c.cmd === "audio_write_chunk")).toHaveLength(1));
      (s.deps.invoke as any).mockImplementationOnce(async () => { throw closed; });
      if (!resumable) (s.deps.invoke as any).mockImplementationOnce(async () => { throw stopped; });
      s.recorder().emit([2, 3]);
      s.recorder().emit([4]);
      if (resumable) {
        await vi.waitFor(() => expect(s.calls.filter((c) => c.cmd === "audio_write_chunk")).toHaveLength(3));
        expect(s.calls.find((c) => c.cmd === "audio_start" && c.args?.resumeAt !== undefined)?.args)
          .toEqual({ meetingId: "m1", mimeType: "audio/mp4", resumeAt: 1 });
        expect(s.calls.filter((c) => c.cmd === "audio_write_chunk").map((c) => c.args?.offset)).toEqual([0, 1, 3]);
        expect(s.store.state.isRecording).toBe(true);
        await controller.stopRecording();
      } else {
        await vi.waitFor(() => expect(s.store.state.isRecording).toBe(false));
        expect(s.store.state.error).toBe(`Recording stopped: ${stopped} The audio Quorlen received until then is kept.`);
        expect(s.calls.filter((c) => c.cmd === "audio_write_chunk")).toHaveLength(1);  // nothing sent after the refusal
      }
    }
  });

  // The program as far as the page can tell: a file it appends to at its end, a connection that
  // can be cut (also just after a chunk was written, its answer lost) and a program started again
  // (a new token refused the old one; its start-up closed the recording).
  function program(s: ReturnType<typeof setup>) {
    const p = { file: [] as number[], up: true, loseNextAnswer: false, restarted: false, open: true };
    (s.deps.invoke as any).mockImplementation(async (cmd: string, args: any) => {
      if (!p.up) throw "Could not reach the back end: TypeError: Failed to fetch";
      if (p.restarted) { p.restarted = false; p.open = false; throw UNAUTHORIZED; }
      s.calls.push({ cmd, args });
      if (cmd === "audio_start") { p.open = true; return null; }
      if (cmd !== "audio_write_chunk") return null;
      if (!p.open) throw "No recording is open for this meeting, so this audio is not being kept";
      if (args.offset > p.file.length) throw "Audio before this part of the recording is missing";
      p.file.push(...args.chunk.slice(p.file.length - args.offset));
      if (p.loseNextAnswer) { p.loseNextAnswer = false; p.up = false; throw "Could not reach the back end: TypeError: network error"; }
      return null;
    });
    return p;
  }
  const tick = () => new Promise<void>((r) => setTimeout(r, 0));

  it("keeps recording through a lost connection and sends every slice once, in order, when the program answers", async () => {
    for (const restarted of [false, true]) {
      const s = setup({ sleep: vi.fn(tick) });
      const p = program(s);
      const controller = new RecordingController(s.capture, s.store);
      await controller.startRecording("m1");
      s.recorder().emit([1, 2]);
      await vi.waitFor(() => expect(p.file).toEqual([1, 2]));
      p.loseNextAnswer = true;  // written, but the page never hears it was
      s.recorder().emit([3]);
      s.recorder().emit([4, 5]);
      await vi.waitFor(() => expect(s.store.state.link).toBe("lost"));
      for (let i = 0; i < 5; i++) await tick();
      expect(s.store.state.isRecording).toBe(true);
      expect(s.store.state.error).toBeNull();
      // Stop during the cut: the recorder stops and the microphone is freed; the rest waits.
      const stopping = controller.stopRecording();
      await vi.waitFor(() => expect(s.track.stop).toHaveBeenCalled());
      let done = false;
      void stopping.then(() => (done = true));
      for (let i = 0; i < 5; i++) await tick();
      expect(done).toBe(false);
      expect(s.calls.some((c) => c.cmd === "audio_stop")).toBe(false);
      p.restarted = restarted;
      p.up = true;
      await stopping;
      expect(p.file).toEqual([1, 2, 3, 4, 5]);
      const cmds = s.calls.map((c) => c.cmd);
      expect(cmds.at(-1)).toBe("audio_stop");
      if (restarted) expect(s.calls.filter((c) => c.cmd === "audio_start").at(-1)?.args).toMatchObject({ resumeAt: 2 });
      expect(s.store.state.link).toBe("ok");
      expect(s.store.state.error).toBeNull();
    }
  });

  it("stops at once when the meeting is deleted in another window, and can record again", async () => {
    for (const told of ["event", "refusal"] as const) {
      const s = setup();
      const controller = new RecordingController(s.capture, s.store);
      await controller.startRecording("m1");
      s.recorder().emit([1]);
      await vi.waitFor(() => expect(s.calls.filter((c) => c.cmd === "audio_write_chunk")).toHaveLength(1));
      if (told === "event") s.listeners.get("recording:ended")!({ meetingId: "m1", reason: "deleted" });
      else {
        (s.deps.invoke as any).mockImplementationOnce(async () => { throw "This meeting was deleted, so its recording has ended and this audio is not kept"; });
        s.recorder().emit([2]);
      }
      await vi.waitFor(() => expect(s.store.state.isRecording).toBe(false));
      expect(s.store.state.error).toBe(MEETING_DELETED);
      expect(s.recorder().state).toBe("inactive");
      expect(s.track.stop).toHaveBeenCalled();
      s.recorder().emit([3]);
      await tick();
      expect(s.calls.filter((c) => c.cmd === "audio_write_chunk")).toHaveLength(1);
      expect(s.calls.some((c) => c.cmd === "audio_stop")).toBe(false);  // nothing left to stop
      await controller.startRecording("m2");
      expect(s.store.state.isRecording).toBe(true);
      await controller.stopRecording();
    }
  });

  it("is free to record again before the stopped recording's conversions end", async () => {
    const s = setup();
    const controller = new RecordingController(s.capture, s.store);
    await controller.startRecording("m1");
    let converted!: () => void;
    (s.deps.invoke as any).mockImplementationOnce(async (cmd: string, args: any) => {
      s.calls.push({ cmd, args });
      await new Promise<void>((r) => (converted = r));
    });
    const stopped = controller.stopRecording();
    await vi.waitFor(() => expect(s.calls.at(-1)?.cmd).toBe("audio_stop"));
    await vi.waitFor(() => expect(s.store.state.isRecording).toBe(false));
    await controller.startRecording("m2");
    expect(s.calls.at(-1)).toEqual({ cmd: "audio_start", args: { meetingId: "m2", mimeType: "audio/mp4" } });
    converted();
    await stopped;
    expect(s.store.state.isRecording).toBe(true);
    expect(controller.meetingId).toBe("m2");
    await controller.stopRecording();
  });

  it("tells the program every two seconds of a pause that it still records", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const s = setup();
      await s.capture.start("m1");
      s.capture.pause();
      vi.advanceTimersByTime(4000);
      s.capture.resume();
      vi.advanceTimersByTime(4000);
      const signs = s.calls.filter((c) => c.cmd === "audio_set_vad_state").map((c) => c.args);
      expect(signs).toEqual([{ active: false, meetingId: "m1" }, { active: false, meetingId: "m1" }]);
      await s.capture.stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it("refuses a second recording while one runs or is starting", async () => {
    const s = setup();
    const controller = new RecordingController(s.capture, s.store);
    const first = controller.startRecording("m1");
    await expect(controller.startRecording("m2")).rejects.toThrow(RECORDING_RUNNING);
    await first;
    await expect(controller.startRecording("m2")).rejects.toThrow(RECORDING_RUNNING);
    expect(s.calls.filter((c) => c.cmd === "audio_start").map((c) => c.args!.meetingId)).toEqual(["m1"]);
    await controller.stopRecording();
    await controller.startRecording("m3");
    expect(s.store.state.isRecording).toBe(true);
    await controller.stopRecording();
  });

  it("records without the detector when it fails, marking speech on once", async () => {
    const s = setup({ startVad: async () => { throw new Error("no wasm"); } });
    await s.capture.start("m1");
    await flush();
    expect(s.calls.filter((c) => c.cmd === "audio_set_vad_state")).toEqual([{ cmd: "audio_set_vad_state", args: { active: true, meetingId: "m1" } }]);
    expect(s.deps.log.warn).toHaveBeenCalled();
  });

  it("records at once while the detector is still loading, and drops a detector that comes after the stop", async () => {
    let loaded!: (v: { destroy: () => Promise<void> }) => void;
    const destroy = vi.fn(async () => {});
    const s = setup({ startVad: () => new Promise((r) => (loaded = r)) });
    const controller = new RecordingController(s.capture, s.store);
    const states: boolean[] = [];
    s.store.subscribe(() => states.push(s.store.state.isStarting));
    await controller.startRecording("m1");
    expect(states[0]).toBe(true);
    expect(s.store.state.isStarting).toBe(false);
    expect(s.recorder().timeslice).toBe(2000);
    await controller.stopRecording();
    loaded({ destroy });
    await vi.waitFor(() => expect(destroy).toHaveBeenCalled());
    expect(s.calls.filter((c) => c.cmd === "audio_set_vad_state")).toEqual([]);
  });

  it("lets the stored transcript replace one meeting's live lines", () => {
    const store = new RecordingStore();
    const line = (meetingId: string, text: string, isFinal = false) => ({ id: text, meetingId, speakerId: null, text, timestamp: 0, isFinal, audioOffset: 0 });
    store.replacePartialLines([line("m1", "a"), line("m2", "b")]);
    store.lines.push(line("m1", "kept", true));
    store.clearPartialLines("m1");
    expect(store.lines.map((l) => l.text)).toEqual(["b", "kept"]);
  });

  it("fails a denied microphone with the permission message and leaves nothing open", async () => {
    const s = setup({ getUserMedia: async () => { throw Object.assign(new Error("denied"), { name: "NotAllowedError" }); } });
    await expect(s.capture.start("m1")).rejects.toThrow(/Microphone permission was denied/);
    // Nothing was opened here: a stop could only reach another page's recording.
    expect(s.calls.map((c) => c.cmd)).toEqual([]);
    expect(s.capture.recording).toBe(false);
  });

  it("fails a start the program refused in the program's words, and without an audio context", async () => {
    const s = setup();
    const words = "This meeting is already being recorded in another window. Stop it there, or record another meeting.";
    (s.deps.invoke as any).mockImplementationOnce(async () => { throw words; });
    await expect(s.capture.start("m1")).rejects.toThrow(words);
    const s2 = setup({ createAudioContext: () => null });
    await expect(s2.capture.start("m1")).rejects.toThrow(/Web Audio API is not available/);
  });

  it("replaces partial lines with each batch", async () => {
    const s = setup();
    await s.capture.start("m1");
    const emit = s.listeners.get("transcription:partial_batch")!;
    emit({ meetingId: "m1", segments: [{ text: "a", timestamp: 1, endTimestamp: 2 }, { text: "b", timestamp: 2, endTimestamp: 3 }] });
    emit({ meetingId: "m1", segments: [{ text: "c", timestamp: 3, endTimestamp: 4 }] });
    expect(s.store.lines.map((l) => l.text)).toEqual(["c"]);
    expect(s.store.lines[0].id).toMatch(/^partial-1000-[0-9a-z]{6}$/);
    expect(s.store.lines[0].isFinal).toBe(false);
  });

  it("stops a paused recording, waiting before audio_stop", async () => {
    const s = setup();
    await s.capture.start("m1");
    s.capture.pause();
    expect(s.recorder().state).toBe("paused");
    await s.capture.stop();
    expect(s.deps.sleep).toHaveBeenCalledWith(300);
    expect(s.calls.at(-1)!.cmd).toBe("audio_stop");
  });
});

describe("capture settings", () => {
  it("reads, clamps and falls back", () => {
    expect(readCaptureSettings(() => undefined)).toEqual({ deviceId: null, noiseReduction: true, gain: 1, threshold: 0.3 });
    const set = (v: Record<string, unknown>) => (k: string) => v[k];
    expect(readCaptureSettings(set({ "advanced.vadThreshold": 150 })).threshold).toBe(1);
    expect(readCaptureSettings(set({ "advanced.vadThreshold": -5 })).threshold).toBe(0);
    expect(readCaptureSettings(set({ "audio.sensitivity": "loud", "audio.noiseReduction": "no" }))).toMatchObject({ gain: 1, noiseReduction: true });
    expect(readCaptureSettings(set({ "audio.inputDevice": "dev" }), "given").deviceId).toBe("given");
    expect(readCaptureSettings(set({ "audio.inputDevice": "" })).deviceId).toBeNull();
  });

  it("picks the first supported type, or none", () => {
    expect(chooseMimeType((t) => t.startsWith("audio/webm"))).toBe("audio/webm;codecs=opus");
    expect(chooseMimeType((t) => t === "audio/mp4")).toBe("audio/mp4");
    expect(chooseMimeType(() => false)).toBeUndefined();
  });

  it("maps error names to messages", () => {
    expect(startFailureMessage({ name: "NotFoundError" })).toMatch(/No microphone device/);
    expect(startFailureMessage({ name: "TrackStartError" })).toMatch(/in use by another application/);
    expect(startFailureMessage({ name: "OverconstrainedError" })).toMatch(/selected microphone device is unavailable/);
    expect(startFailureMessage(new Error("boom"))).toBe("boom");
    expect(startFailureMessage("text")).toBe("text");
    expect(startFailureMessage("Could not reach the back end: TypeError: Failed to fetch")).toBe(CANNOT_START_UNREACHABLE);
    expect(startFailureMessage({})).toBe("Microphone access denied or not available.");
  });
});
