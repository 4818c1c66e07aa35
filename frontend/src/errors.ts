// What a failed call says. `errorText` is the back end's text as it came (code that reads its
// prefixes uses it); `plainError` is what the screen shows: the same cause in the user's words,
// without internal ids or file paths, and where to put it right when there is such a place.
import { UNREACHABLE } from "./ipc";
import { routeHref } from "./router";

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export interface Fix { label: string; href: string }
export interface PlainError { text: string; fix?: Fix }

const settingsFix = (section: string, title: string): Fix => ({ label: `Settings → ${title}`, href: routeHref({ view: "settings", section }) });
const FIX = {
  ai: settingsFix("ai", "AI"),
  engines: settingsFix("engines", "Engines and tools"),
  transcription: settingsFix("transcription", "Transcription"),
  recording: settingsFix("recording", "Recording"),
  obsidian: settingsFix("obsidian", "Obsidian"),
  calendar: settingsFix("calendar", "Calendar"),
  models: { label: "Models", href: routeHref({ view: "models" }) },
};

// The router's task names as the back end writes them, and the settings' task ids.
const TASK_WORDS: Record<string, string> = {
  tagging: "tagging", summarization: "summaries and reports", qna: "questions and chat",
  memoryretrieval: "memory search", noteexpansion: "note expansion",
};
export function plainTask(id: string): string {
  return TASK_WORDS[id.replace(/[_\s-]/g, "").toLowerCase()] ?? id;
}

const PROVIDER_WORDS: Record<string, string> = {
  "openai-compat-custom": "your own OpenAI-compatible server", openai: "OpenAI", anthropic: "Anthropic", google: "Google Gemini",
  ollama: "Ollama", openrouter: "OpenRouter", mistral: "Mistral", groq: "Groq", deepseek: "DeepSeek", qwen: "Qwen", zai: "Z.ai",
  local: "the model on this computer",
};
export function plainProvider(id: string): string {
  return PROVIDER_WORDS[id] ?? id;
}

// Where a piece of the memory came from.
const KIND_WORDS: Record<string, string> = {
  note_para: "note", note_card: "note card", note: "note", meeting_transcript: "meeting transcript", transcript: "meeting transcript",
  meeting_summary: "meeting summary", summary: "meeting summary", document: "document", doc: "document",
  transcript_turn: "meeting transcript", summary_tldr: "meeting summary", summary_point: "summary point",
  summary_action: "action item", summary_quote: "quote from a meeting", doc_para: "document", meeting: "meeting",
  unknown: "other",
};
export function plainKind(code: string): string {
  return KIND_WORDS[code] ?? code.replace(/_/g, " ");
}

const STATUS_WORDS: Record<string, string> = {
  idle: "Not recorded yet", recording: "Recording", processing: "Processing", transcribing: "Transcribing",
  completed: "Done", complete: "Done", done: "Done", failed: "Failed", error: "Failed", scheduled: "Planned",
};
export function plainStatus(word: string | null | undefined): string {
  if (!word) return "";
  return STATUS_WORDS[word] ?? word.charAt(0).toUpperCase() + word.slice(1).replace(/_/g, " ");
}

// An absolute path shows as its file name only.
function withoutPaths(text: string): string {
  return text.replace(/(?:[A-Za-z]:)?(?:[\\/][^\s\\/:"'()]+){2,}/g, (p) => `“${p.split(/[\\/]/).pop()}”`);
}

function withPlainWords(text: string): string {
  return withoutPaths(text)
    .replace(/openai-compat-custom/g, PROVIDER_WORDS["openai-compat-custom"])
    .replace(/\b(Qna|Summarization|MemoryRetrieval|NoteExpansion)\b/g, (t) => plainTask(t))
    .replace(/\bnote_para\b/g, "note");
}

// A sentence for the user, then what the failing step said, so the cause can still be looked up.
function withDetail(sentence: string, detail: string, fix?: Fix): PlainError {
  const d = detail.trim().replace(/\.$/, "");
  return { text: d ? `${sentence} (Details: ${d}.)` : sentence, ...(fix ? { fix } : {}) };
}
// The last step of a network error ("error trying to connect: tcp connect error: connection refused").
const lastStep = (m: RegExpMatchArray) => (m.input ?? "").split(": ").pop() ?? "";

// How the program answers a transcription that its own quit cut short.
export const STOPPED_BY_QUIT = "Transcription stopped: the program is shutting down";

// A call that the program's quit ended: its answer says so, or the program was gone before it
// could answer.
export function endedByQuit(e: unknown): boolean {
  const t = errorText(e);
  return t.startsWith(STOPPED_BY_QUIT) || t.startsWith(UNREACHABLE);
}

// Ollama answers a failure with a JSON body such as {"error":"model 'x' not found"}; the status
// and that body are kept in the program's log.
function ollamaError(status: string | undefined, body: string): PlainError {
  let said = "";
  try {
    const parsed = JSON.parse(body) as { error?: unknown };
    if (typeof parsed?.error === "string") said = parsed.error;
  } catch {
    // not JSON: only the status tells
  }
  const model = said.match(/model ["'“]?([^"'”]+?)["'”]? not found/i);
  if (model) return { text: `Ollama does not have the model “${model[1]}”. Download it in Ollama (ollama pull ${model[1]}) or choose another model.`, fix: FIX.ai };
  const code = status ? ` (status ${status})` : "";
  if (status?.startsWith("5"))
    return { text: `The Ollama server failed while answering${code}. Check that Ollama is running and that the model loads there, then try again. What Ollama said is in Quorlen's log.`, fix: FIX.ai };
  return { text: `Ollama refused the request${code}. Check the Ollama address and model in Settings → AI. What Ollama said is in Quorlen's log.`, fix: FIX.ai };
}

type Rule = [RegExp, (m: RegExpMatchArray) => PlainError];
const RULES: Rule[] = [
  [/^Could not reach the back end:/, () => ({
    text: "Quorlen cannot be reached: it was closed, or the connection to it is cut. This page keeps what it showed and loads again as soon as Quorlen answers.",
  })],
  [/^Recording file not found(?: for meeting)?:/, () => ({
    text: "The recording of this meeting is no longer on this computer, so it cannot be used again. Recordings are kept only when “Keep recordings after transcription” is on.",
    fix: FIX.recording,
  })],
  [/^No model available for task (\w+)(?::\s*(.*))?$/s, (m) => ({
    text: `No language model is set up for ${plainTask(m[1])}.${m[2] ? ` ${withPlainWords(m[2])}` : ""}`, fix: FIX.ai,
  })],
  [/^BUDGET_(?:WARN|BLOCKED): (.*)$/s, (m) => ({ text: m[1], fix: FIX.ai })],
  // The back end names the call of ours that the server was busy with while this one waited.
  [/the server took the request but did not finish in time.*busy with this program's own (.+?), which it took first/s, (m) => ({
    text: `The model server was busy with Quorlen's own ${m[1]} and did not get to this request in time: it answers one request at a time. Try again once that is done, or give the server more parallel slots.`,
    fix: FIX.ai,
  })],
  [/the server took the request but did not finish in time/, () => ({
    text: "The model server took the request but did not finish in time: it is busy or slow, not away, so the request was not queued to be sent again. Try again later, ask for less, or choose a faster model.",
    fix: FIX.ai,
  })],
  [/^OFFLINE_FAILURE:/, () => ({ text: "The model service could not be reached; the request waits and is tried again later.", fix: FIX.ai })],
  [/^Whisper binary not found|^Failed to spawn whisper|whisper-cli not found/i, () => ({ text: "The Whisper speech tool is not installed.", fix: FIX.engines })],
  // The tool's own report (its path, folder, PATH, output) is kept in the program's log.
  [/^Whisper exited non-zero \((-?\d+)\)/, (m) => ({
    text: `The Whisper speech tool stopped with an error (exit code ${m[1]}) before it finished. Try again; if it fails again, install the tool again or choose another Whisper model. What the tool said is in Quorlen's log.`,
    fix: FIX.engines,
  })],
  [/^Failed to launch whisper/, () => ({ text: "The Whisper speech tool could not be started. Install it again in Settings → Engines and tools.", fix: FIX.engines })],
  [/^Failed to (?:read|parse) whisper (?:output )?JSON/, () => ({
    text: "The Whisper speech tool finished, but its result could not be read. Try again; if it fails again, install the tool again.", fix: FIX.engines,
  })],
  [new RegExp(`^${STOPPED_BY_QUIT}`), () => ({ text: "The transcription was stopped because Quorlen was closing." })],
  [/^Meeting was deleted: /, () => ({ text: "This meeting was deleted, so nothing more is kept for it." })],
  [/^Whisper model not found(?: \((.*)\))?/, (m) => ({
    text: m[1] ? `The Whisper model file ${m[1]} is not installed.` : "No Whisper model is installed.", fix: FIX.engines,
  })],
  [/^(Parakeet|Moonshine) model (?:files not found|file missing)/, (m) => ({ text: `The ${m[1]} speech model is not installed.`, fix: FIX.engines })],
  [/^node not found in PATH/, () => ({ text: "This speech engine needs Node.js, which is not installed.", fix: FIX.transcription })],
  [/^ffmpeg not found/, () => ({ text: "The audio converter (FFmpeg) is not installed, so the recording cannot be prepared.", fix: FIX.engines })],
  [/^ffmpeg launch error/, () => ({ text: "The audio converter (FFmpeg) could not be started. Install it again.", fix: FIX.engines })],
  // Its whole report (version banner, settings, the file's path) is kept in the program's log.
  [/^ffmpeg conversion failed/, () => ({
    text: "The recording could not be prepared for transcription: the audio converter (FFmpeg) could not read it. The recording may be empty or damaged; what FFmpeg said is in Quorlen's log.",
  })],
  [/ffmpeg/i, () => ({ text: "The audio converter (FFmpeg) is missing or failed.", fix: FIX.engines })],
  [/Ollama (?:streaming )?error \((\d{3})?[^)]*\):\s*(.*)$/s, (m) => ollamaError(m[1], m[2])],
  [/^(?:Local|Phi-3) model not found/, () => ({ text: "No language model is downloaded to this computer.", fix: FIX.models })],
  [/^Failed to spawn llama-cli|llama-cli not found/, () => ({ text: "The local model tool (llama-cli) is not installed.", fix: FIX.engines })],
  [/(\S+) binary not found/, (m) => withDetail("The local model tool (llama.cpp) is not installed, so models on this computer cannot run.",
    `${m[1].replace("/", " or ")} was not found`, FIX.engines)],
  [/tcp connect error: connection refused|couldn't connect to server/, (m) => withDetail(
    "Nothing answered at the server's address: the server is not running, or the address is wrong.", lastStep(m))],
  [/no route to host|network is unreachable/, (m) => withDetail("The server's address cannot be reached from this computer's network.", lastStep(m))],
  [/dns error/, (m) => withDetail("The server's name could not be found: check the address and the internet connection.", lastStep(m))],
  [/operation timed out/, (m) => withDetail("The server did not answer in time.", lastStep(m))],
  [/tls handshake failed/, (m) => withDetail("A secure connection to the server could not be made.", lastStep(m))],
  [/holds no JSON object/, (m) => withDetail(
    "The model's answer could not be read: it did not give the structured answer that was asked for. Try again, or choose another model for this task.",
    (m.input ?? "").replace(/:?\s*the answer holds no JSON object.*$/s, ""), FIX.ai)],
  [/^Command (\S+) not found$/, () => ({ text: "This version of Quorlen cannot do that." })],
  [/^poisoned lock/, () => ({ text: "An earlier task failed halfway; restart Quorlen to go on." })],
  [/^Obsidian (?:returned|request failed)/, (m) => ({ text: withPlainWords(m.input ?? ""), fix: FIX.obsidian })],
  [/calendar/i, (m) => ({ text: withPlainWords(m.input ?? ""), fix: FIX.calendar })],
  [/API key|api key|401|Unauthorized/, (m) => ({ text: withPlainWords(m.input ?? ""), fix: FIX.ai })],
];

export function plainError(e: unknown): PlainError {
  const raw = errorText(e).trim();
  for (const [pattern, explain] of RULES) {
    const m = raw.match(pattern);
    if (m) return explain(m);
  }
  return { text: withPlainWords(raw) || "Something went wrong." };
}
