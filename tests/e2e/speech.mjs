// Speech for chromium's fake microphone: sentences spoken by espeak-ng in alternating voices
// around a second of silence, as the 48 kHz mono WAV the fake device reads.
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";

// `effects` (optional) gives each sentence's sox effect, e.g. ["lowpass", "900"], so the speaker
// models tell the voices apart.
export function makeSpeech(sentences, effects = []) {
  const dir = mkdtempSync(join(tmpdir(), "quorlen-e2e-speech-"));
  const run = (cmd, args) => execFileSync(cmd, args, { stdio: "ignore" });
  const parts = [];
  sentences.forEach((text, i) => {
    if (i) parts.push(join(dir, "s.wav"));
    run("espeak-ng", ["-v", i % 2 ? "en-gb" : "en-us", "-w", join(dir, `${i}.wav`), text]);
    if (effects[i]) run("sox", [join(dir, `${i}.wav`), join(dir, `${i}f.wav`), ...effects[i]]);
    parts.push(join(dir, effects[i] ? `${i}f.wav` : `${i}.wav`));
  });
  run("sox", ["-n", "-r", "22050", "-c", "1", join(dir, "s.wav"), "trim", "0", "1"]);
  const out = join(dir, "speech48.wav");
  run("sox", [...parts, "-r", "48000", "-c", "1", "-b", "16", out]);
  return out;
}

// The browser's launch options with the speech as its microphone.
export function fakeMicrophone(wav) {
  return {
    executablePath: process.env.QUORLEN_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${wav}`],
  };
}
