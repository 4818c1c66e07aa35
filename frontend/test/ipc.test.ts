import { afterEach, describe, expect, it, vi } from "vitest";
import { createDesktopTransport, createHeadlessTransport, currentBridgeState, detectTransport, parseSseChunk, setBridgeState, UNAUTHORIZED, watchBridge, watchProgramBack } from "../src/ipc";

describe("desktop transport", () => {
  it("posts one message per call and settles each call by its id", async () => {
    const sent: string[] = [];
    const page: Record<string, any> = {};
    const t = createDesktopTransport(page, { postMessage: (m) => sent.push(m) });
    const a = t.invoke("get_settings");
    const b = t.invoke("get_note", { id: "n1" });
    const [ma, mb] = sent.map((s) => JSON.parse(s));
    expect(ma).toEqual({ id: ma.id, cmd: "get_settings", args: {} });
    expect(mb.args).toEqual({ id: "n1" });
    page.__QUORLEN_IPC__.reply(mb.id, false, "get_note_by_id");
    page.__QUORLEN_IPC__.reply(ma.id, true, { theme: "dark" });
    page.__QUORLEN_IPC__.reply(ma.id, true, "late duplicate is ignored");
    await expect(a).resolves.toEqual({ theme: "dark" });
    await expect(b).rejects.toBe("get_note_by_id");
  });

  it("delivers events to the listeners of their name until unlistened", async () => {
    const page: Record<string, any> = {};
    const t = createDesktopTransport(page, { postMessage: () => {} });
    const got: unknown[] = [];
    const off = await t.listen("transcription:partial_batch", (p) => got.push(p));
    page.__QUORLEN_IPC__.event("transcription:partial_batch", { n: 1 });
    page.__QUORLEN_IPC__.event("other", { n: 2 });
    off();
    page.__QUORLEN_IPC__.event("transcription:partial_batch", { n: 3 });
    expect(got).toEqual([{ n: 1 }]);
  });
});

function response(status: number, body: string): Response {
  return new Response(body, { status, headers: { "Content-Type": "application/json" } });
}

describe("headless transport", () => {
  it("calls POST /invoke/{command} with the bearer token and maps the answers", async () => {
    const calls: { url: string; init?: RequestInit }[] = [];
    const answers: Record<string, Response> = {
      get_settings: response(200, '{"theme":"light"}'),
      delete_note: response(200, "null"),
      get_note: response(400, '"get_note_by_id"'),
      nope: response(404, '"Command nope not found"'),
      secret: response(401, ""),
    };
    const t = createHeadlessTransport({
      baseUrl: "http://127.0.0.1:5000/",
      token: "tok",
      fetch: async (url, init) => {
        calls.push({ url, init });
        return answers[url.split("/").pop()!];
      },
    });
    await expect(t.invoke("get_settings")).resolves.toEqual({ theme: "light" });
    await expect(t.invoke("delete_note", { id: "x" })).resolves.toBeNull();
    await expect(t.invoke("get_note", { id: "x" })).rejects.toBe("get_note_by_id");
    await expect(t.invoke("nope")).rejects.toBe("Command nope not found");
    await expect(t.invoke("secret")).rejects.toMatch(/token/);
    expect(calls[0].url).toBe("http://127.0.0.1:5000/invoke/get_settings");
    expect(calls[0].init?.method).toBe("POST");
    expect((calls[0].init?.headers as Record<string, string>).Authorization).toBe("Bearer tok");
    expect(calls[1].init?.body).toBe('{"id":"x"}');
  });

  it("reads the token at each call, never sends an empty body, and reports a refused token", async () => {
    let token = "";
    let refused = 0;
    const seen: { auth: string; body: unknown }[] = [];
    const t = createHeadlessTransport({
      baseUrl: "http://127.0.0.1:5000",
      token: () => token,
      onUnauthorized: () => refused++,
      fetch: async (_url, init) => {
        const auth = (init?.headers as Record<string, string>).Authorization;
        seen.push({ auth, body: init?.body });
        return auth === "Bearer right" ? response(200, '"linux"') : response(401, '"Unauthorized"');
      },
    });
    await expect(t.invoke("get_platform")).rejects.toBe(UNAUTHORIZED);
    expect(refused).toBe(1);
    token = "right";
    await expect(t.invoke("get_platform")).resolves.toBe("linux");
    expect(seen.map((s) => s.auth)).toEqual(["Bearer ", "Bearer right"]);
    // cpp-httplib refuses a POST without a length: the body is always a JSON object text.
    expect(seen.every((s) => s.body === "{}")).toBe(true);
  });

  it("tells whether the program answers, on calls and on the event stream", async () => {
    const heard: string[] = [];
    let answer: () => Promise<Response> = async () => { throw new TypeError("Failed to fetch"); };
    const t = createHeadlessTransport({
      baseUrl: "http://x",
      token: "t",
      retryDelayMs: 5,
      onReachable: (r) => heard.push(r ? "answers" : "gone"),
      onUnauthorized: () => heard.push("refused"),
      fetch: () => answer(),
    });
    await expect(t.invoke("get_platform")).rejects.toMatch(/^Could not reach the back end/);
    answer = async () => response(401, "");
    await expect(t.invoke("get_platform")).rejects.toBe(UNAUTHORIZED);
    answer = async () => response(200, "");
    await expect(t.invoke("get_platform")).resolves.toBeNull();
    answer = async () => { throw new TypeError("Failed to fetch"); };
    const off = await t.listen("note:changed", () => {});
    await vi.waitFor(() => expect(heard.length).toBeGreaterThanOrEqual(4));
    off();
    expect(heard.slice(0, 4)).toEqual(["gone", "refused", "answers", "gone"]);
  });

  it("says when the event stream opens again after it ended, when events may have been missed", async () => {
    let reopened = 0;
    let opens = 0;
    const t = createHeadlessTransport({
      baseUrl: "http://x",
      token: "t",
      retryDelayMs: 5,
      onEventsReopened: () => reopened++,
      // The first stream ends (the program quit), nothing answers once, then a stream ends again
      // and the last one stays open.
      fetch: async () => {
        opens++;
        if (opens === 2) throw new TypeError("Failed to fetch");
        return new Response(new ReadableStream({ start(c) { if (opens < 4) c.close(); } }), { status: 200 });
      },
    });
    const off = await t.listen("transcription:complete", () => {});
    expect(reopened).toBe(0);
    await vi.waitFor(() => expect(opens).toBe(4));
    await vi.waitFor(() => expect(reopened).toBe(2));
    off();
  });

  it("reads events from the stream, split across chunks", async () => {
    const enc = new TextEncoder();
    const chunks = ['event: note:changed\ndata: {"id":', '"a"}\n\n: keep-alive\n\nevent: other\ndata: 1\n\n'];
    const t = createHeadlessTransport({
      baseUrl: "http://x",
      token: "t",
      retryDelayMs: 5,
      fetch: async () =>
        new Response(new ReadableStream({ start(c) { for (const ch of chunks) c.enqueue(enc.encode(ch)); c.close(); } }), { status: 200 }),
    });
    const got: unknown[] = [];
    const off = await t.listen("note:changed", (p) => got.push(p));
    await new Promise((r) => setTimeout(r, 20));
    off();
    expect(got[0]).toEqual({ id: "a" });
  });

  it("parses multi-line data and keeps an unfinished block", () => {
    const { events, rest } = parseSseChunk("event: e\r\ndata: a\r\ndata: b\r\n\r\nevent: f\ndata: c");
    expect(events).toEqual([{ name: "e", data: "a\nb" }]);
    expect(rest).toBe("event: f\ndata: c");
  });
});

describe("the page's program", () => {
  const kept = new Map<string, string>();
  const sessionStorage = {
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => void kept.set(k, v),
    removeItem: (k: string) => void kept.delete(k),
  };
  afterEach(() => {
    vi.unstubAllGlobals();
    setBridgeState("answering");
    kept.clear();
  });

  it("is gone when nothing answers, started again when it refuses the token, and answering once a new token is taken", async () => {
    let answer: (auth: string) => Promise<Response> = async () => { throw new TypeError("Failed to fetch"); };
    vi.stubGlobal("fetch", (_url: string, init?: RequestInit) => answer((init?.headers as Record<string, string>).Authorization));
    sessionStorage.setItem("quorlen.bridgeToken", "old");
    const t = detectTransport({ location: { origin: "http://127.0.0.1:5000" }, sessionStorage } as unknown as Window & Record<string, unknown>);
    const states: string[] = [];
    const off = watchBridge((s) => states.push(s));

    await expect(t.invoke("get_platform")).rejects.toMatch(/Could not reach/);
    expect(currentBridgeState()).toBe("gone");
    answer = async (auth) => (auth === "Bearer new" ? response(200, '"linux"') : response(401, ""));
    await expect(t.invoke("get_platform")).rejects.toBe(UNAUTHORIZED);
    expect(sessionStorage.getItem("quorlen.bridgeToken")).toBeNull();
    // The prompt's own trial of a typed token answers; the state waits for the page to take it.
    sessionStorage.setItem("quorlen.bridgeToken", "new");
    await expect(t.invoke("get_platform")).resolves.toBe("linux");
    expect(currentBridgeState()).toBe("token-refused");
    setBridgeState("answering");
    off();
    expect(states).toEqual(["gone", "token-refused", "answering"]);
  });

  it("tells the page's views when the program answers again after it did not", async () => {
    let up = false;
    vi.stubGlobal("fetch", async () => { if (!up) throw new TypeError("Failed to fetch"); return response(200, '"linux"'); });
    sessionStorage.setItem("quorlen.bridgeToken", "tok");
    const t = detectTransport({ location: { origin: "http://127.0.0.1:5000" }, sessionStorage } as unknown as Window & Record<string, unknown>);
    let back = 0;
    const off = watchProgramBack(() => back++);
    await expect(t.invoke("get_platform")).rejects.toMatch(/Could not reach/);
    expect(back).toBe(0);
    up = true;
    await t.invoke("get_platform");
    await t.invoke("get_platform");
    off();
    expect(back).toBe(1);
  });
});
