import { createServer } from "node:http";
import { expect } from "./playwright.mjs";

// An Ollama-style server on a loopback port: its model list (`models`, names) and chat answers.
// `onChat(request, text, res)` gives the answer's text for the messages' joined `text`, or null
// when it keeps `res` to answer later (or never).
export function startOllamaServer(models, onChat) {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => { body += c; });
      req.on("end", () => {
        if (req.method === "GET" && req.url === "/api/tags") {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ models: models.map((name) => ({ name })) }));
          return;
        }
        if (req.method !== "POST" || req.url !== "/api/chat") { res.writeHead(404); res.end(); return; }
        const request = JSON.parse(body || "{}");
        const content = onChat(request, (request.messages ?? []).map((m) => m.content).join("\n"), res);
        if (content !== null) answerChat(res, request, request.model ?? models[models.length - 1], content);
      });
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// The reply to a POST /api/chat: `content` as the model's answer, streamed as newline-separated
// JSON in two pieces when the request asks for a stream.
function answerChat(res, request, model, content) {
  const line = (piece, done) => ({ model, message: { role: "assistant", content: piece }, done,
    ...(done ? { prompt_eval_count: 20, eval_count: 9 } : {}) });
  if (request.stream) {
    res.writeHead(200, { "Content-Type": "application/x-ndjson" });
    for (const piece of [content.slice(0, 12), content.slice(12)]) res.write(JSON.stringify(line(piece, false)) + "\n");
    res.end(JSON.stringify(line("", true)) + "\n");
  } else {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(line(content, true)));
  }
}

// The first run through the window, choosing the server at `url` (which lists `listed` models)
// and its model `model`.
export async function firstRunWithOllama(page, url, model, listed) {
  await page.getByTestId("first-run").waitFor();
  await page.getByLabel("Ollama on this computer").check();
  await page.getByTestId("ollama-url").fill(url);
  await page.getByTestId("check-provider").click();
  await expect(page.getByTestId("first-run-status")).toHaveText(`The server answered with ${listed} model${listed === 1 ? "" : "s"}.`);
  await page.getByTestId("ollama-model").selectOption(model);
  await page.getByTestId("next").click();
  await page.getByTestId("finish").click();
  await page.locator("nav.nav").waitFor();
}
