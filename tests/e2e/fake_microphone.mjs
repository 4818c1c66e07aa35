// Speech for chromium's fake microphone: two sentences in two espeak-ng voices around a second of
// silence, as the 48 kHz mono WAV the fake device reads, and the browser options that play it.
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";

export function makeSpeech(first, second) {
  const dir = mkdtempSync(join(tmpdir(), "quorlen-e2e-speech-"));
  const run = (cmd, args) => execFileSync(cmd, args, { stdio: "ignore" });
  run("espeak-ng", ["-v", "en-us", "-w", join(dir, "a.wav"), first]);
  run("espeak-ng", ["-v", "en-gb", "-w", join(dir, "b.wav"), second]);
  run("sox", ["-n", "-r", "22050", "-c", "1", join(dir, "s.wav"), "trim", "0", "1"]);
  const out = join(dir, "speech48.wav");
  run("sox", [join(dir, "a.wav"), join(dir, "s.wav"), join(dir, "b.wav"), "-r", "48000", "-c", "1", "-b", "16", out]);
  return out;
}

export function fakeMicrophone(speech) {
  return {
    launchOptions: {
      executablePath: process.env.QUORLEN_CHROMIUM || "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--use-fake-ui-for-media-stream",
        "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${speech}`],
    },
  };
}
