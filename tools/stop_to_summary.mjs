// Measures, on the real engines, the time from a recording's Stop to the program's own summary
// of it, and the llama-completion runs that took: the road a user waits for after a meeting.
//
//   QUORLEN_DESKTOP=<quorlen_desktop> QUORLEN_ENGINES_DIR=<engine cache> QUORLEN_ENGINE_MODELS=<models> \
//     taskset -c 2,3 node tools/stop_to_summary.mjs [runs]
//
// The engine cache and the models are the ones the real-engine walk uses (scripts/build_engines.sh,
// tests/fixtures/engines/make_models.py). The memory holds three tags every question reaches, so
// the summary's memory lookup re-ranks them on the engine as it does in a home with a memory. The
// generated model answers every prompt with one sentence: the summary ends "failed" (it is not the
// structured answer asked for), which is still the program's stored outcome of the Stop.
// With SILENT=1 the same model is made to print nothing but a space, as larger random-weight
// models do: the road of an empty answer.
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startHeadless } from "../tests/e2e/headless_host.mjs";
import { makeSpeech } from "../tests/e2e/speech.mjs";

const engines = process.env.QUORLEN_ENGINES_DIR;
const models = process.env.QUORLEN_ENGINE_MODELS;
if (!process.env.QUORLEN_DESKTOP || !engines || !models) throw new Error("set QUORLEN_DESKTOP, QUORLEN_ENGINES_DIR and QUORLEN_ENGINE_MODELS");
const rounds = Number(process.argv[2] ?? 1);

// The generated chat model with an empty answer: its chain is one blank piece, then the end.
function silentModel() {
  const out = join(mkdtempSync(join(tmpdir(), "quorlen-silent-")), "Phi-3-mini-4k-instruct-q4.gguf");
  const share = join(engines, "share");
  const fixtures = join(dirname(fileURLToPath(import.meta.url)), "..", "tests", "fixtures", "engines");
  execFileSync("/usr/bin/python3", ["-c", `import sys; sys.path.insert(0, ${JSON.stringify(join(share, "gguf-py"))}); ` +
    `sys.path.insert(0, ${JSON.stringify(fixtures)}); import make_models as m; m.LLAMA_ANSWER = ""; ` +
    `m.write_llama(${JSON.stringify(share)}, ${JSON.stringify(out)})`]);
  return out;
}
const chatModel = process.env.SILENT === "1" ? silentModel() : join(models, "Phi-3-mini-4k-instruct-q4.gguf");

// The program's data folder, where it looks for its engines and models.
function placeEngines(appDir, runLog) {
  const place = (from, ...to) => {
    mkdirSync(join(appDir, ...to.slice(0, -1)), { recursive: true });
    copyFileSync(from, join(appDir, ...to));
  };
  place(join(engines, "bin", "whisper-cli"), "native", "whisper", "bin", "whisper-cli");
  place(join(models, "ggml-base.en.bin"), "native", "models", "ggml-base.en.bin");
  // Each engine run is logged with its arguments, then handed to the real program.
  const llmBin = join(appDir, "native", "llm", "bin");
  mkdirSync(llmBin, { recursive: true });
  const wrapper = join(llmBin, "llama-completion");
  writeFileSync(wrapper, `#!/bin/bash\necho "$(date +%s.%N) $*" >> '${runLog}'\nexec '${join(engines, "bin", "llama-completion")}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  place(chatModel, "models", "Phi-3-mini-4k-instruct-q4.gguf");
}

// Three tags with vectors, reached by any question (min_tag_sim -1), and their interest.
function seedMemory(db) {
  const vector = (k) => {
    const bytes = Buffer.alloc(384 * 4);
    bytes.writeFloatLE(1.0, k * 4);
    return bytes.toString("hex");
  };
  let sql = "INSERT INTO mem_interests (id, name, display_name, source) VALUES ('i1', 'work', 'Work', 'user_declared');\n";
  for (const k of [1, 2, 3]) {
    sql += `INSERT INTO mem_tags (id, interest_id, name, display_name, description, source) VALUES ('t${k}', 'i1', 'tag${k}', 'Tag ${k}', 'about ${k}', 'user_declared');\n`;
    sql += `INSERT INTO embeddings (id, parent_kind, parent_id, model, vector, dim) VALUES ('v${k}', 'mem_tag', 't${k}', 'all-MiniLM-L6-v2', X'${vector(k)}', 384);\n`;
  }
  sql += "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('mem.retrieval.min_tag_sim', '-1');\n";
  execFileSync("sqlite3", [db], { input: sql });
}

function webmSpeech() {
  const wav = makeSpeech(["We agreed on the budget for the launch next month.", "Send the notes to everyone tomorrow."]);
  const webm = join(dirname(wav), "speech.webm");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-i", wav, "-c:a", "libopus", "-b:a", "32k", webm]);
  return readFileSync(webm);
}

async function oneRound(speech) {
  const first = await startHeadless();
  const recordings = await first.invoke("audio_stop");
  const appDir = join(dirname(dirname(recordings)), "com.quorlen.app");
  const runLog = join(first.home, "engine-runs.log");
  placeEngines(appDir, runLog);
  const onnx = join(first.home, "home", "Hesmara", "native", "onnx", "all-MiniLM-L6-v2");
  mkdirSync(onnx, { recursive: true });
  for (const file of ["model.onnx", "tokenizer.json"]) copyFileSync(join(models, "all-MiniLM-L6-v2", file), join(onnx, file));
  await first.quit();
  seedMemory(join(appDir, "quorlen.db"));
  const program = await startHeadless({ fresh: true, home: first.home });
  try {
    // A meeting feature does not wait for the sentence model to load, a memory question does: in
    // a real meeting it loaded long before the Stop. Its own engine runs come before the Stop and
    // are not counted.
    await program.invoke("mem_answer_query", { query: "What did we agree?", history: [], useMemory: true }).catch(() => null);
    const meetingId = `stop-${Date.now()}`;
    await program.invoke("storage_save_meeting", {
      meeting: { id: meetingId, title: "Engine review", createdAt: Date.now(), duration: 0, status: "recording", participants: [] },
    });
    await program.invoke("audio_start", { meetingId, mimeType: "audio/webm;codecs=opus" });
    for (let at = 0; at < speech.length; at += 16384)
      await program.invoke("audio_write_chunk", { chunk: Array.from(speech.subarray(at, at + 16384)) });
    const stopAt = Date.now();
    await program.invoke("audio_stop");
    let status;
    let transcribedAt = null;
    for (;;) {
      status = await program.invoke("llm_summary_status", { meetingId });
      if (!transcribedAt && (await program.invoke("storage_get_transcript_lines", { meetingId })).length) transcribedAt = Date.now();
      if ((status.state === "done" || status.state === "failed") && status.at >= stopAt) break;
      if (Date.now() - stopAt > 900_000) throw new Error("no summary outcome within 15 minutes");
      await new Promise((r) => setTimeout(r, 100));
    }
    const summaryAt = status.at;
    // Then the user presses Summarise: the same question to the memory, and the summary again.
    const pressAt = Date.now();
    await program.invoke("llm_summarise_routed", { meetingId }).catch(() => null);
    const pressedAt = Date.now();
    const runs = readFileSync(runLog, "utf8").split("\n").filter((l) => l.includes(" --file "));
    const kind = (l) => (l.includes("--predict 512 ") ? "re-rank" : l.includes("--predict 800 ") ? "summary" : "other");
    const between = (from, to) => {
      const counts = { runs: 0 };
      for (const l of runs) {
        const at = Number(l.split(" ")[0]) * 1000;
        if (at < from || at > to) continue;
        counts.runs++;
        counts[kind(l)] = (counts[kind(l)] ?? 0) + 1;
      }
      return counts;
    };
    return {
      stopToOutcomeS: (summaryAt - stopAt) / 1000,
      stopToTranscriptS: transcribedAt ? (transcribedAt - stopAt) / 1000 : null,
      outcome: status.state,
      afterStop: between(stopAt, summaryAt),
      pressS: (pressedAt - pressAt) / 1000,
      afterPress: between(pressAt, pressedAt),
      error: status.error ?? null,
    };
  } finally {
    await program.stop();
  }
}

const speech = webmSpeech();
for (let i = 0; i < rounds; i++) console.log(JSON.stringify(await oneRound(speech)));
