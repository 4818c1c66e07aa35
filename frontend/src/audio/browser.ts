// The page's own media, audio and voice-activity services for AudioCapture.
import type { CaptureDeps, RecorderLike, VadHandle, VadOptions } from "./capture";
import { invoke, listen } from "../ipc";
import { readPreference } from "../preferences";

async function startVad(o: VadOptions): Promise<VadHandle> {
  const { MicVAD } = await import("@ricky0123/vad-web");
  const vad = await MicVAD.new({
    model: "legacy",
    baseAssetPath: "/vad/",
    onnxWASMBasePath: "/vad/",
    positiveSpeechThreshold: o.positiveSpeechThreshold,
    getStream: async () => o.stream,
    // The stream belongs to the recording: the detector never stops its tracks.
    pauseStream: async () => {},
    resumeStream: async () => o.stream,
    onSpeechStart: o.onSpeechStart,
    onSpeechEnd: () => o.onSpeechEnd(),
    ortConfig: (ort) => {
      ort.env.logLevel = "error";
      ort.env.wasm.numThreads = 1;
    },
  });
  return { destroy: () => vad.destroy() };
}

export function browserCaptureDeps(): CaptureDeps {
  return {
    invoke,
    listen,
    getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c),
    enumerateDevices: () => navigator.mediaDevices.enumerateDevices(),
    createAudioContext: () => {
      const Ctor = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
      return Ctor ? new Ctor() : null;
    },
    isTypeSupported: (t) => typeof MediaRecorder !== "undefined" && MediaRecorder.isTypeSupported(t),
    createRecorder: (stream, mimeType) =>
      new MediaRecorder(stream, mimeType ? { mimeType } : undefined) as unknown as RecorderLike,
    startVad,
    readSetting: readPreference,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    now: () => Date.now(),
    random: Math.random,
    log: console,
  };
}
