// A stand-in back end for component tests: named handlers answer, any other name fails the way
// the bridge does for an unknown command.
import { setTransport, type Transport } from "../src/ipc";

export type Handler = (args: Record<string, any>) => unknown;

export function fakeBackend(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, any> }[] = [];
  const transport: Transport = {
    host: "headless",
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ command, args });
      const h = handlers[command];
      if (!h) throw `Command ${command} not found`;
      return (await h(args as Record<string, any>)) as T;
    },
    async listen() {
      return () => {};
    },
  };
  setTransport(transport);
  return { calls, named: (command: string) => calls.filter((c) => c.command === command) };
}
