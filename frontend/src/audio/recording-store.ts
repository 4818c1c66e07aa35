// The recording state of the interface and the transcript lines shown while recording.

export interface TranscriptLine {
  id: string;
  meetingId: string;
  speakerId: string | null;
  text: string;
  timestamp: number;
  isFinal: boolean;
  audioOffset: number;
}

// Whether the recording page reaches the program: "lost" while nothing answers (the slices wait in
// the page), "restarted" once a program started again refused the page's token.
export type RecordingLink = "ok" | "lost" | "restarted";

export interface RecordingState {
  // Between the request to record and the first recorded slice's start (the microphone, the file).
  isStarting: boolean;
  isRecording: boolean;
  isPaused: boolean;
  activeSpeakerId: string | null;
  elapsedSeconds: number;
  micLevel: number;
  isSpeechActive: boolean;
  error: string | null;
  link: RecordingLink;
}

type Listener = () => void;

export class RecordingStore {
  state: RecordingState = {
    isStarting: false,
    isRecording: false,
    isPaused: false,
    activeSpeakerId: null,
    elapsedSeconds: 0,
    micLevel: 0,
    isSpeechActive: false,
    error: null,
    link: "ok",
  };
  lines: TranscriptLine[] = [];
  private listeners = new Set<Listener>();

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  set(patch: Partial<RecordingState>): void {
    this.state = { ...this.state, ...patch };
    this.notify();
  }

  tick(): void {
    this.set({ elapsedSeconds: this.state.elapsedSeconds + 1 });
  }

  // Partial lines are replaced as a whole by each new batch; final lines stay.
  replacePartialLines(lines: TranscriptLine[]): void {
    this.lines = [...this.lines.filter((l) => l.isFinal), ...lines];
    this.notify();
  }

  // The stored transcript of a meeting has come: its live lines (never stored) give way to it.
  clearPartialLines(meetingId: string): void {
    const kept = this.lines.filter((l) => l.isFinal || l.meetingId !== meetingId);
    if (kept.length === this.lines.length) return;
    this.lines = kept;
    this.notify();
  }

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }
}
