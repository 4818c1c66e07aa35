// One way to call back-end commands and hear its events, in both hosts: the desktop window
// (a WebKit script message handler, answers evaluated back into the page) and the headless
// bridge (POST /invoke/{command} and GET /events with the bearer token).
import type { AnswerOf, ArgsOf, CommandName, TokenEvent } from "./api";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface Transport {
  readonly host: "desktop" | "headless";
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

class Listeners {
  private byName = new Map<string, Set<EventHandler>>();
  add(name: string, handler: EventHandler): Unlisten {
    let set = this.byName.get(name);
    if (!set) this.byName.set(name, (set = new Set()));
    set.add(handler);
    return () => {
      set!.delete(handler);
    };
  }
  dispatch(name: string, payload: unknown): void {
    for (const h of [...(this.byName.get(name) ?? [])]) {
      try {
        h(payload);
      } catch (e) {
        console.error(`[ipc] listener of ${name} failed:`, e);
      }
    }
  }
  get size(): number {
    let n = 0;
    for (const s of this.byName.values()) n += s.size;
    return n;
  }
}

// What the desktop host calls in the page.
export interface DesktopBridge {
  reply(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
}

interface MessagePoster {
  postMessage(message: string): void;
}

export function createDesktopTransport(target: Record<string, unknown>, poster: MessagePoster): Transport {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Listeners();
  const bridge: DesktopBridge = {
    reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    event(name, payload) {
      listeners.dispatch(name, payload);
    },
  };
  target.__QUORLEN_IPC__ = bridge;
  return {
    host: "desktop",
    invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        try {
          poster.postMessage(JSON.stringify({ id, cmd: command, args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    async listen(event, handler) {
      return listeners.add(event, handler);
    },
  };
}

type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export interface HeadlessOptions {
  baseUrl: string;
  // The bridge's bearer token, or a function that reads the current one.
  token: string | (() => string);
  fetch?: FetchLike;
  retryDelayMs?: number;
  // Called when the bridge refuses the token.
  onUnauthorized?: () => void;
  // Called with false when nothing answers at the bridge's address (the program has quit), and
  // with true whenever an answer other than a refused token comes.
  onReachable?: (reachable: boolean) => void;
  // Called when the event stream is open again after it ended: events sent meanwhile were missed.
  onEventsReopened?: () => void;
}

// Reads "event:" / "data:" blocks of a server-sent event stream.
export function parseSseChunk(buffer: string): { events: { name: string; data: string }[]; rest: string } {
  const events: { name: string; data: string }[] = [];
  const normalised = buffer.replace(/\r\n/g, "\n");
  const blocks = normalised.split("\n\n");
  const rest = blocks.pop() ?? "";
  for (const block of blocks) {
    let name = "message";
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") name = value;
      else if (field === "data") data.push(value);
    }
    if (data.length) events.push({ name, data: data.join("\n") });
  }
  return { events, rest };
}

export function createHeadlessTransport(options: HeadlessOptions): Transport {
  const doFetch: FetchLike = options.fetch ?? ((i, init) => fetch(i, init));
  const base = options.baseUrl.replace(/\/$/, "");
  const token = typeof options.token === "function" ? options.token : () => options.token as string;
  const auth = (): Record<string, string> => ({ Authorization: `Bearer ${token()}` });
  const listeners = new Listeners();
  let streaming = false;
  let opened = 0;

  const readEvents = async (): Promise<void> => {
    streaming = true;
    while (listeners.size > 0) {
      try {
        let res: Response;
        try {
          res = await doFetch(`${base}/events`, { headers: { ...auth(), Accept: "text/event-stream" } });
        } catch (e) {
          options.onReachable?.(false);
          throw e;
        }
        if (res.status === 401) options.onUnauthorized?.();
        else options.onReachable?.(true);
        if (!res.ok || !res.body) throw new Error(`event stream answered ${res.status}`);
        if (opened++ > 0) options.onEventsReopened?.();
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buffer = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, { stream: true });
          const parsed = parseSseChunk(buffer);
          buffer = parsed.rest;
          for (const e of parsed.events) {
            let payload: unknown = e.data;
            try {
              payload = JSON.parse(e.data);
            } catch {
              // not JSON: hand the text over as it is
            }
            listeners.dispatch(e.name, payload);
          }
        }
      } catch (e) {
        console.warn("[ipc] event stream interrupted:", e);
      }
      await new Promise((r) => setTimeout(r, options.retryDelayMs ?? 1000));
    }
    streaming = false;
  };

  return {
    host: "headless",
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      let res: Response;
      try {
        res = await doFetch(`${base}/invoke/${encodeURIComponent(command)}`, {
          method: "POST",
          headers: { ...auth(), "Content-Type": "application/json" },
          body: JSON.stringify(args),
        });
      } catch (e) {
        options.onReachable?.(false);
        throw `${UNREACHABLE} ${String(e)}`;
      }
      if (res.status !== 401) options.onReachable?.(true);
      const text = await res.text();
      let body: unknown = null;
      try {
        body = text === "" ? null : JSON.parse(text);
      } catch {
        body = text;
      }
      if (res.ok) return body as T;
      if (res.status === 401) {
        options.onUnauthorized?.();
        throw UNAUTHORIZED;
      }
      throw typeof body === "string" ? body : `Command ${command} failed (${res.status})`;
    },
    async listen(event, handler) {
      const off = listeners.add(event, handler);
      if (!streaming) void readEvents();
      return off;
    },
  };
}

export const UNAUTHORIZED = "The back end refused the access token";
// How a call that nothing answered fails (the program has quit, or is starting again).
export const UNREACHABLE = "Could not reach the back end:";
export function isUnreachable(e: unknown): boolean {
  return typeof e === "string" && e.startsWith(UNREACHABLE);
}
const TOKEN_KEY = "quorlen.bridgeToken";

// The headless bridge's token is typed in once by the user and kept for the browser session.
export function bridgeToken(storage: Storage): string | null {
  return storage.getItem(TOKEN_KEY);
}

export function saveBridgeToken(storage: Storage, token: string | null): void {
  if (token) storage.setItem(TOKEN_KEY, token);
  else storage.removeItem(TOKEN_KEY);
}

// What the page knows of the headless program it talks to: it answers; it refused the token (it
// was started again, with a new token); or nothing answers at its address (it has quit).
export type BridgeState = "answering" | "token-refused" | "gone";
type BridgeWatcher = (state: BridgeState) => void;
let bridgeState: BridgeState = "answering";
const bridgeWatchers = new Set<BridgeWatcher>();

export function currentBridgeState(): BridgeState {
  return bridgeState;
}

// `watcher` hears each change of the state until the returned function is called.
export function watchBridge(watcher: BridgeWatcher): Unlisten {
  bridgeWatchers.add(watcher);
  return () => void bridgeWatchers.delete(watcher);
}

export function setBridgeState(state: BridgeState): void {
  if (state === bridgeState) return;
  bridgeState = state;
  for (const w of [...bridgeWatchers]) w(state);
}

// A refused token stays refused until a new one is accepted (setBridgeState("answering")),
// whatever else answers meanwhile.
function noteReachable(reachable: boolean): void {
  if (!reachable) setBridgeState("gone");
  else if (bridgeState === "gone") {
    setBridgeState("answering");
    programBack();
  }
}

const backWatchers = new Set<() => void>();

// `watcher` is called each time the page may have missed what the program did meanwhile: the
// program answers again after it did not, or the event stream opened again, until the returned
// function is called.
export function watchProgramBack(watcher: () => void): Unlisten {
  backWatchers.add(watcher);
  return () => void backWatchers.delete(watcher);
}

export function programBack(): void {
  for (const w of [...backWatchers]) w();
}

export function detectTransport(win: Window & Record<string, unknown>): Transport {
  const webkit = (win as unknown as { webkit?: { messageHandlers?: Record<string, MessagePoster> } }).webkit;
  const handler = webkit?.messageHandlers?.quorlen;
  if (handler) return createDesktopTransport(win, handler);
  return createHeadlessTransport({
    baseUrl: win.location.origin,
    token: () => bridgeToken(win.sessionStorage) ?? "",
    onUnauthorized: () => {
      saveBridgeToken(win.sessionStorage, null);
      setBridgeState("token-refused");
    },
    onReachable: noteReachable,
    onEventsReopened: programBack,
  });
}

let current: Transport | null = null;

export function setTransport(t: Transport): void {
  current = t;
}

function transport(): Transport {
  if (!current) current = detectTransport(window as unknown as Window & Record<string, unknown>);
  return current;
}

// Commands that answered "Command … not found" to a real call: this build does not have them.
const missing = new Set<string>();

export function knownMissing(command: string): boolean {
  return missing.has(command);
}

export function forgetMissingCommands(): void {
  missing.clear();
}

function noteMissing<T>(command: string, answer: Promise<T>): Promise<T> {
  return answer.catch((e: unknown) => {
    if (e === `Command ${command} not found`) missing.add(command);
    throw e;
  });
}

export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return noteMissing(command, transport().invoke<T>(command, args));
}

export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  return transport().listen(event, handler);
}

export function hostKind(): "desktop" | "headless" {
  return transport().host;
}

// The typed entry point the views and stores use: the command's name picks its argument and
// answer types from the one list in api.ts.
export function call<K extends CommandName>(command: K, ...args: {} extends ArgsOf<K> ? [ArgsOf<K>?] : [ArgsOf<K>]): Promise<AnswerOf<K>> {
  return noteMissing(command, transport().invoke<AnswerOf<K>>(command, (args[0] ?? {}) as Record<string, unknown>));
}

// Streamed answers. A view gives each request its own id: the token events name it, so answers
// streamed side by side (two chats, a chat and a memory answer) never mix, and the view stops
// its own request when the user leaves or presses stop, which frees the model server at once.
let streamCounter = 0;
export function newRequestId(): string {
  streamCounter += 1;
  return `${Date.now().toString(36)}-${streamCounter}-${Math.random().toString(36).slice(2, 10)}`;
}

// The token event when it belongs to this request, else null.
export function ownToken(payload: unknown, requestId: string | null): TokenEvent | null {
  if (!requestId || !payload || typeof payload !== "object") return null;
  const t = payload as TokenEvent;
  return t.requestId === requestId ? t : null;
}

// Stops the request's transfer; a request that already ended is no error.
export function cancelStream(requestId: string): void {
  call("llm_cancel_stream", { requestId }).catch(() => undefined);
}
