// Starts the real program headless with a fresh home and data folder, and talks to its bridge.
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { portInUse } from "./ports.mjs";

// A finished first run, so that a test opens on the main views (fresh: keep the first run).
const FINISHED_FIRST_RUN = {
  ai_engine: "offline", llm_provider: "local", llm_model: null, transcription_engine: null, transcription_local_pairing: true,
  download_on_wifi_only: true, key_verified: false, theme_preset: "midnight", theme_tokens_override: null,
  typography_preset: "system", mode: "dark", show_welcome_card: false,
};

// Completes the first run through the bridge, as a user finishing it would.
export async function finishFirstRun(base, token) {
  const res = await fetch(`${base}/invoke/onboarding_complete`, {
    method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ result: FINISHED_FIRST_RUN }),
  });
  if (res.status !== 200) throw new Error(`onboarding_complete answered ${res.status}: ${await res.text()}`);
}

// `home` starts the program again on the home of an earlier start (see restart below); `port`
// keeps its address across starts (the default is a new one each time): choose it with
// onPortOutsideEphemeral (ports.mjs), as a start that finds it taken throws portInUse.
export async function startHeadless({ fresh = false, env: extraEnv = {}, home: earlierHome = null, port = null } = {}) {
  const program = process.env.QUORLEN_DESKTOP;
  if (!program) throw new Error("QUORLEN_DESKTOP must name the quorlen_desktop program");
  const home = earlierHome ?? mkdtempSync(join(tmpdir(), "quorlen-e2e-"));
  const env = { ...process.env, ...extraEnv, HOME: join(home, "home"), XDG_DATA_HOME: join(home, "home", ".local", "share") };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const bridgeFile = join(env.XDG_DATA_HOME, "Quorlen", "bridge.json");
  // The earlier start's bridge file names its address and token: wait for this start's own.
  rmSync(bridgeFile, { force: true });
  const args = port ? ["--headless", "--port", String(port)] : ["--headless"];
  const child = spawn(program, args, { env, stdio: ["ignore", "inherit", "pipe"] });
  // Its log goes on to the walk's; the last of it says why a start ended before it listened.
  let said = "";
  let ended = false;
  child.stderr.on("data", (d) => {
    process.stderr.write(d);
    said = (said + d).slice(-4096);
  });
  child.once("close", () => (ended = true));
  for (let i = 0; i < 300 && !existsSync(bridgeFile) && !ended; i++) await new Promise((r) => setTimeout(r, 100));
  if (port && ended && /cannot listen on .*in use/i.test(said)) throw portInUse(port, said.trim().split("\n").pop());
  let bridge = null;
  for (let i = 0; i < 50 && !bridge; i++) {
    try {
      bridge = JSON.parse(readFileSync(bridgeFile, "utf8"));
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  if (!bridge) throw new Error("the headless host wrote no bridge.json");
  const base = bridge.url.replace(/\/$/, "");
  const invoke = async (command, args = {}) => {
    const res = await fetch(`${base}/invoke/${command}`, {
      method: "POST", headers: { Authorization: `Bearer ${bridge.token}`, "Content-Type": "application/json" }, body: JSON.stringify(args),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`${command} answered ${res.status}: ${text}`);
    return text ? JSON.parse(text) : null;
  };
  const quit = async (signal = "SIGTERM") => {
    child.kill(signal);
    await new Promise((r) => { if (child.exitCode !== null) r(); else { child.once("exit", r); setTimeout(r, 5000); } });
  };
  const stop = async () => {
    await quit();
    rmSync(home, { recursive: true, force: true });
  };
  // Quits the program (or, with "SIGKILL", ends it as a crash would) and starts it again on the
  // same home and data (and port, when one was chosen): a new token.
  const restart = async (signal = "SIGTERM") => {
    await quit(signal);
    return startHeadless({ fresh: true, env: extraEnv, home, port });
  };
  if (!fresh && !earlierHome) await finishFirstRun(base, bridge.token);
  return { base, token: bridge.token, invoke, quit, stop, restart, home };
}

// Puts the stand-in whisper tool and its model where the program looks for them; answers the
// program's recordings folder (its data root holds the tools beside it).
export async function installWhisperStub(host) {
  const fixtures = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "recording");
  const recordings = await host.invoke("audio_stop");
  const app = join(dirname(dirname(recordings)), "com.quorlen.app", "native");
  mkdirSync(join(app, "whisper", "bin"), { recursive: true });
  mkdirSync(join(app, "models"), { recursive: true });
  copyFileSync(join(fixtures, "whisper-cli"), join(app, "whisper", "bin", "whisper-cli"));
  copyFileSync(join(fixtures, "ggml-base.en.bin"), join(app, "models", "ggml-base.en.bin"));
  return recordings;
}
