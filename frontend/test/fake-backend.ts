// A stand-in back end for component tests: named handlers answer, any other name fails the way
// the bridge does for an unknown command.
import { setTransport, type EventHandler, type Transport } from "../src/ipc";

export type Handler = (args: Record<string, any>) => unknown;

// Events the component listens for are sent by the test through `emit`.
export function fakeBackend(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, any> }[] = [];
  const listeners = new Map<string, Set<EventHandler>>();
  const transport: Transport = {
    host: "headless",
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ command, args });
      const h = handlers[command];
      if (!h) throw `Command ${command} not found`;
      return (await h(args as Record<string, any>)) as T;
    },
    async listen(event: string, handler: EventHandler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => void listeners.get(event)!.delete(handler);
    },
  };
  setTransport(transport);
  return {
    calls,
    named: (command: string) => calls.filter((c) => c.command === command),
    names: () => calls.map((c) => c.command),
    emit: (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload)),
    listening: (event: string) => (listeners.get(event)?.size ?? 0) > 0,
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  };
}
