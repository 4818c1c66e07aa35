// Records a meeting's microphone in the page and hands the recording to the back end in
// 2-second slices, with the speech state of a voice-activity detector.
import { isUnreachable, UNAUTHORIZED, type EventHandler, type Unlisten } from "../ipc";
import type { RecordingLink, RecordingStore, TranscriptLine } from "./recording-store";
import { markRecordingHere } from "./recorded-here";

export const PREFERRED_TYPES = [
  "audio/webm;codecs=opus",
  "audio/webm",
  "audio/mp4;codecs=mp4a.40.2",
  "audio/mp4",
  "audio/ogg;codecs=opus",
];

export interface RecorderLike {
  readonly state: "inactive" | "recording" | "paused";
  readonly mimeType: string;
  ondataavailable: ((e: { data: Blob }) => void) | null;
  onstop: (() => void) | null;
  start(timeslice: number): void;
  stop(): void;
  pause(): void;
  resume(): void;
}

export interface VadHandle {
  destroy(): Promise<void>;
}

export interface VadOptions {
  stream: MediaStream;
  positiveSpeechThreshold: number;
  onSpeechStart(): void;
  onSpeechEnd(): void;
}

export interface CaptureDeps {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  enumerateDevices(): Promise<MediaDeviceInfo[]>;
  createAudioContext(): AudioContext | null;
  isTypeSupported(type: string): boolean;
  createRecorder(stream: MediaStream, mimeType: string | undefined): RecorderLike;
  startVad(options: VadOptions): Promise<VadHandle>;
  readSetting(key: string): unknown;
  sleep(ms: number): Promise<void>;
  now(): number;
  random(): number;
  log: Pick<Console, "warn" | "error">;
}

const MESSAGES: [string[], string][] = [
  [
    ["NotAllowedError", "SecurityError"],
    'Microphone permission was denied. On Windows: Settings → Privacy → Microphone → ensure "Allow apps to access your microphone" is ON and Quorlen is in the allowed list.',
  ],
  [["NotFoundError", "DevicesNotFoundError"], "No microphone device was found. Connect a microphone and try again."],
  [
    ["NotReadableError", "TrackStartError"],
    "The microphone is in use by another application. Close other apps that might be using the mic (Zoom, Teams, Discord, OBS) and try again.",
  ],
  [
    ["OverconstrainedError", "ConstraintNotSatisfiedError"],
    "The selected microphone device is unavailable. Try a different input device in Settings → Audio.",
  ],
];

export function startFailureMessage(err: unknown): string {
  // The program's own refusal ("already being recorded in another window", "was deleted") says
  // what happened in its words.
  if (isUnreachable(err)) return CANNOT_START_UNREACHABLE;
  if (typeof err === "string" && err) return err;
  const e = err as { name?: unknown; message?: unknown } | null;
  const name = e && typeof e === "object" && typeof e.name === "string" ? e.name : "";
  for (const [names, message] of MESSAGES) if (names.includes(name)) return message;
  const message = e && typeof e === "object" && typeof e.message === "string" ? e.message : "";
  return message || "Microphone access denied or not available.";
}

export const CANNOT_START_UNREACHABLE = "Quorlen cannot be reached, so the recording did not start. Try again once Quorlen answers.";

// The program refuses a slice that no open recording takes (closed by another window, or by a
// recovery while this page could not reach it): the page carries the same recording on once.
const NOT_KEPT_MARK = "not being kept";
const DELETED_MARK = "This meeting was deleted";
export const AUDIO_NOT_KEPT =
  "Recording stopped: Quorlen is no longer keeping this meeting's audio (its recording was closed, for example in another window). The audio it received until then is kept.";
export const MEETING_DELETED =
  "Recording stopped: this meeting was deleted in another window, and its recording with it.";

// A call that did not reach the program, or that a program started again refused for its old
// token: the slice is sent again once it answers.
function unanswered(e: unknown): boolean {
  return isUnreachable(e) || e === UNAUTHORIZED;
}
const RETRY_MS = [500, 1000, 2000];

// While paused no slices come: the page still tells the program every two seconds that it is
// recording, so the recording is never taken for one whose page went away.
const PAUSED_SIGN_MS = 2000;

export function chooseMimeType(isTypeSupported: (t: string) => boolean): string | undefined {
  return PREFERRED_TYPES.find((t) => {
    try {
      return isTypeSupported(t);
    } catch {
      return false;
    }
  });
}

function numberSetting(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

export interface CaptureSettings {
  deviceId: string | null;
  noiseReduction: boolean;
  gain: number;
  threshold: number;
}

export function readCaptureSettings(read: (k: string) => unknown, deviceId?: string | null): CaptureSettings {
  const stored = read("audio.inputDevice");
  const noise = read("audio.noiseReduction");
  const threshold = numberSetting(read("advanced.vadThreshold"), 30) / 100;
  return {
    deviceId: deviceId ? deviceId : typeof stored === "string" && stored !== "" ? stored : null,
    noiseReduction: typeof noise === "boolean" ? noise : true,
    gain: numberSetting(read("audio.sensitivity"), 50) / 50,
    threshold: Math.min(1, Math.max(0, threshold)),
  };
}

export class AudioCapture {
  private recorder: RecorderLike | null = null;
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private gainNode: GainNode | null = null;
  private analyser: AnalyserNode | null = null;
  private vad: VadHandle | null = null;
  private paused = false;
  private unlistenPartial: Unlisten | null = null;
  // Slices go to the back end one after another, in the order they were recorded.
  private queue: Promise<void> = Promise.resolve();
  private slicesSent = 0;
  // Where the next slice begins in the recording, and the end of what the program acknowledged:
  // each slice names its offset, so one sent again after its answer was lost is never doubled.
  private nextOffset = 0;
  private kept = 0;
  private mimeType: string | null = null;
  private failed: string | null = null;
  // The meeting was deleted: its recording ended in the program, there is nothing to stop.
  private deleted = false;
  private unlistenEnded: Unlisten | null = null;
  // The meeting this capture records: every call for the recording names it, so two pages
  // recording two meetings never reach each other's recording.
  private meetingId: string | null = null;
  private pausedSign: ReturnType<typeof setInterval> | null = null;
  onFatalError: ((message: string) => void) | null = null;

  constructor(
    private deps: CaptureDeps,
    private store: RecordingStore,
  ) {}

  get recording(): boolean {
    return this.recorder !== null;
  }

  async start(meetingId: string, deviceId?: string | null): Promise<void> {
    const d = this.deps;
    try {
      const settings = readCaptureSettings(d.readSetting, deviceId);
      const audio: MediaTrackConstraints = {
        autoGainControl: true,
        noiseSuppression: settings.noiseReduction,
        echoCancellation: true,
      };
      if (settings.deviceId) audio.deviceId = { exact: settings.deviceId };
      this.stream = await d.getUserMedia({ audio });
      const mimeType = chooseMimeType(d.isTypeSupported);
      // The back end learns the container the slices come in (the recorder's default when none
      // of the preferred types is supported).
      await d.invoke("audio_start", { meetingId, mimeType: mimeType ?? null });
      this.meetingId = meetingId;
      this.mimeType = mimeType ?? null;
      this.deleted = false;
      // Another window deleted the meeting: the program ended its recording, and this page stops
      // its recorder and frees the microphone at once.
      this.unlistenEnded = await d.listen("recording:ended", (p) => {
        const e = p as { meetingId?: string; reason?: string } | null;
        if (e?.meetingId === meetingId && meetingId === this.meetingId && e.reason === "deleted") this.fail(MEETING_DELETED, true);
      });

      const ctx = d.createAudioContext();
      if (!ctx) throw new Error("Web Audio API is not available in this browser engine. Please update WebView2 (Windows) or your browser.");
      this.context = ctx;
      const source = ctx.createMediaStreamSource(this.stream);
      this.gainNode = ctx.createGain();
      this.gainNode.gain.value = settings.gain;
      this.analyser = ctx.createAnalyser();
      this.analyser.fftSize = 256;
      this.analyser.smoothingTimeConstant = 0.4;
      source.connect(this.gainNode);
      this.gainNode.connect(this.analyser);

      this.slicesSent = 0;
      this.nextOffset = 0;
      this.kept = 0;
      this.failed = null;
      this.queue = Promise.resolve();
      const recorder = d.createRecorder(this.stream, mimeType);
      recorder.ondataavailable = (e) => {
        if (!e.data || e.data.size === 0) return;
        const blob = e.data;
        const offset = this.nextOffset;
        this.nextOffset += blob.size;
        this.queue = this.queue.then(() => this.sendSlice(blob, offset));
      };
      this.recorder = recorder;
      recorder.start(2000);

      this.unlistenPartial = await d.listen("transcription:partial_batch", (payload) => this.onPartial(payload));
      // The speech detector loads its model for many seconds: the recording runs meanwhile.
      void this.startDetector(this.stream, settings.threshold);
    } catch (err) {
      const e = err as { name?: string; message?: string };
      d.log.error("[AudioCapture] Failed to start:", e?.name, e?.message ?? err);
      await this.stop();
      throw new Error(startFailureMessage(err));
    }
  }

  private async startDetector(stream: MediaStream, threshold: number): Promise<void> {
    const d = this.deps;
    try {
      const vad = await d.startVad({
        stream,
        positiveSpeechThreshold: threshold,
        onSpeechStart: () => this.setSpeech(true),
        onSpeechEnd: () => this.setSpeech(false),
      });
      if (this.stream === stream) this.vad = vad;
      else await vad.destroy();
    } catch (e) {
      if (this.stream !== stream) return;
      d.log.warn("[AudioCapture] VAD failed to initialise — recording without VAD:", e);
      this.vad = null;
      void d.invoke("audio_set_vad_state", { active: true, meetingId: this.meetingId }).catch((err) => d.log.error("[AudioCapture] VAD state:", err));
    }
  }

  private fail(message: string, deleted = false): void {
    if (this.failed) return;
    this.failed = message;
    this.deleted ||= deleted;
    this.onFatalError?.(message);
  }

  private setLink(link: RecordingLink): void {
    if (this.store.state.link !== link) this.store.set({ link });
  }

  // Sends one slice until the program has it: while the program cannot be reached the slice
  // waits (and the later ones behind it, in order), and the page goes on recording.
  private async sendSlice(blob: Blob, offset: number): Promise<void> {
    if (this.failed) return;
    const first = this.slicesSent === 0;
    this.slicesSent++;
    const chunk = Array.from(new Uint8Array(await blob.arrayBuffer()));
    let resumed = false;
    for (let attempt = 0; !this.failed; attempt++) {
      try {
        await this.deps.invoke("audio_write_chunk", { meetingId: this.meetingId, chunk, offset });
        this.kept = offset + chunk.length;
        this.setLink("ok");
        return;
      } catch (e) {
        if (unanswered(e)) {
          // A refused token: the program was started again, and answers once the page has its new one.
          this.setLink(e === UNAUTHORIZED ? "restarted" : "lost");
          await this.deps.sleep(RETRY_MS[Math.min(attempt, RETRY_MS.length - 1)]);
          continue;
        }
        this.deps.log.error("[AudioCapture] audio_write_chunk failed:", e);
        const text = String(e);
        if (text.includes(DELETED_MARK)) return this.fail(MEETING_DELETED, true);
        if (text.includes(NOT_KEPT_MARK) && !resumed) {
          // Closed while this page could not reach the program (it was started again, or heard
          // nothing for too long): the same recording goes on where the program has it.
          resumed = true;
          const words = await this.carryOn();
          if (words === null) continue;
          return this.fail(`Recording stopped: ${words} The audio Quorlen received until then is kept.`);
        }
        if (text.includes(NOT_KEPT_MARK)) return this.fail(AUDIO_NOT_KEPT);
        // Without its first slice (the container's header) the file could never be read.
        if (first) return this.fail(`Recording stopped: the first part of the recording could not be saved (${text}).`);
        return this.fail(`Recording stopped: Quorlen could not keep this audio (${text}). The audio it received until then is kept.`);
      }
    }
  }

  // Reopens the recording where the program has it. Answers null when it goes on (or the program
  // cannot be reached again: the slice waits), else the program's words.
  private async carryOn(): Promise<string | null> {
    try {
      await this.deps.invoke("audio_start", { meetingId: this.meetingId, mimeType: this.mimeType, resumeAt: this.kept });
      return null;
    } catch (e) {
      if (unanswered(e)) return null;
      this.deps.log.error("[AudioCapture] the recording could not be carried on:", e);
      return String(e);
    }
  }

  private setSpeech(active: boolean): void {
    this.store.set({ isSpeechActive: active });
    void this.deps
      .invoke("audio_set_vad_state", { active, meetingId: this.meetingId })
      .catch((e) => this.deps.log.error("[AudioCapture] audio_set_vad_state failed:", e));
  }

  private onPartial(payload: unknown): void {
    const p = payload as { meetingId?: string; segments?: { text: string; timestamp: number }[] };
    const lines: TranscriptLine[] = (p?.segments ?? []).map((s) => ({
      id: `partial-${this.deps.now()}-${Math.floor(this.deps.random() * 36 ** 6)
        .toString(36)
        .padStart(6, "0")
        .slice(0, 6)}`,
      meetingId: p.meetingId ?? "",
      speakerId: null,
      text: s.text,
      timestamp: s.timestamp,
      isFinal: false,
      audioOffset: 0,
    }));
    this.store.replacePartialLines(lines);
  }

  async stop(): Promise<void> {
    await (await this.end()).closed;
  }

  // Ends the recording in the page: the recorder stops, the microphone is freed, and every slice
  // reaches the program (once it answers, however long it could not be reached). Answers then,
  // with the program's close of the recording (its conversions), which a next recording need not
  // wait for. (Wrapped: an async function's answer would wait for a promise handed back bare.)
  async end(): Promise<{ closed: Promise<void> }> {
    const d = this.deps;
    this.unlistenPartial?.();
    this.unlistenPartial = null;
    this.unlistenEnded?.();
    this.unlistenEnded = null;
    const recorder = this.recorder;
    if (recorder && recorder.state !== "inactive") {
      const stopped = new Promise<void>((resolve) => {
        recorder.onstop = () => resolve();
      });
      recorder.stop();
      await stopped;
      await d.sleep(300);
    }
    // The last slice has come: the microphone is not needed while the slices are on their way.
    this.stream?.getTracks().forEach((t) => t.stop());
    // A detector still loading destroys itself when it comes: its stream is gone by then.
    this.stream = null;
    // Every slice has reached the back end before the recording is closed.
    await this.queue;
    try {
      await this.context?.close();
    } catch {
      // already closed
    }
    this.context = null;
    this.gainNode = null;
    this.analyser = null;
    if (this.vad) {
      try {
        await this.vad.destroy();
      } catch {
        // the detector's own clean-up failures do not matter here
      }
    }
    this.vad = null;
    this.recorder = null;
    this.paused = false;
    this.stopPausedSign();
    this.setLink("ok");
    const meetingId = this.meetingId;
    this.meetingId = null;
    // A start that failed before the program opened the recording has nothing to stop, nor has a
    // recording its meeting's delete ended.
    if (!meetingId || this.deleted) return { closed: Promise.resolve() };
    const closed = d.invoke("audio_stop", { meetingId }).then(
      () => undefined,
      (e) => d.log.error("[AudioCapture] audio_stop failed:", e),
    );
    return { closed };
  }

  pause(): void {
    if (this.recorder && this.recorder.state === "recording") this.recorder.pause();
    this.paused = true;
    if (!this.recorder || this.pausedSign) return;
    this.pausedSign = setInterval(() => {
      if (this.failed || !this.meetingId) return;
      // Paused: no speech is heard, and the program hears that this page still records.
      void this.deps
        .invoke("audio_set_vad_state", { active: false, meetingId: this.meetingId })
        .catch((e) => this.deps.log.error("[AudioCapture] audio_set_vad_state failed:", e));
    }, PAUSED_SIGN_MS);
  }

  resume(): void {
    if (this.recorder && this.recorder.state === "paused") this.recorder.resume();
    this.paused = false;
    this.stopPausedSign();
  }

  private stopPausedSign(): void {
    if (this.pausedSign) clearInterval(this.pausedSign);
    this.pausedSign = null;
  }

  get isPaused(): boolean {
    return this.paused;
  }

  setGain(value: number): void {
    if (this.gainNode) this.gainNode.gain.value = value / 50;
  }

  getMicLevel(): number {
    if (!this.analyser || !this.recorder) return 0;
    const data = new Uint8Array(this.analyser.frequencyBinCount);
    this.analyser.getByteFrequencyData(data);
    let sum = 0;
    for (const v of data) sum += v;
    const avg = data.length ? sum / data.length / 255 : 0;
    return Math.min(1, avg * 2.5);
  }

  async enumerateDevices(): Promise<MediaDeviceInfo[]> {
    try {
      const s = await this.deps.getUserMedia({ audio: true });
      s.getTracks().forEach((t) => t.stop());
    } catch {
      return [];
    }
    return (await this.deps.enumerateDevices()).filter((dev) => dev.kind === "audioinput");
  }
}

// The recording operations the interface uses.
export const RECORDING_RUNNING = "A recording is already running. Stop it before starting another.";

export class RecordingController {
  private timer: ReturnType<typeof setInterval> | null = null;
  private starting = false;
  // The meeting being recorded, while a recording runs.
  meetingId: string | null = null;
  constructor(
    readonly capture: AudioCapture,
    readonly store: RecordingStore,
  ) {
    capture.onFatalError = (message) => {
      this.store.set({ error: message });
      void this.stopRecording();
    };
  }

  async startRecording(meetingId: string, deviceId?: string | null): Promise<void> {
    // One recording at a time: a second start would leave the first recorder sending its slices
    // into the new meeting's file.
    if (this.starting || this.capture.recording || this.store.state.isRecording)
      throw new Error(RECORDING_RUNNING);
    this.starting = true;
    // Before the program opens the file: a reload from here on leaves this tab knowing that
    // the recording it started has no recorder left.
    markRecordingHere(meetingId);
    try {
      this.store.set({ error: null, isStarting: true });
      await this.capture.start(meetingId, deviceId);
    } catch (e) {
      markRecordingHere(null);
      throw e;
    } finally {
      this.starting = false;
      this.store.set({ isStarting: false });
    }
    this.meetingId = meetingId;
    this.store.set({ isRecording: true, isPaused: false, elapsedSeconds: 0, micLevel: 0 });
    this.timer = setInterval(() => {
      if (!this.store.state.isPaused) this.store.tick();
    }, 1000);
  }

  // Answers once the program has closed the recording; the page is free to record again as soon
  // as the last slice has reached the program, before the stopped recording's conversions end.
  async stopRecording(): Promise<void> {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    const { closed } = await this.capture.end();
    markRecordingHere(null);
    this.meetingId = null;
    this.store.set({ isRecording: false, isPaused: false, micLevel: 0 });
    await closed;
  }

  pauseRecording(): void {
    this.capture.pause();
    this.store.set({ isPaused: true });
  }

  resumeRecording(): void {
    this.capture.resume();
    this.store.set({ isPaused: false });
  }
}
