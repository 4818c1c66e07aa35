// Which back-end commands this build of the program answers. The front end is built into the
// same program as the back end, so every command it names is taken to be there; none is called
// just to find out. A command that does answer "Command … not found" when it is really used is
// remembered (ipc.ts notes it), and from then on the views leave out the control that needs it.
import { forgetMissingCommands, invoke, knownMissing } from "./ipc";
import { errorText } from "./errors";

// True when a call failed because the back end has no command of that name.
export function isMissingCommand(error: unknown, command: string): boolean {
  return errorText(error) === `Command ${command} not found`;
}

// Whether a view should offer the control that calls `command`. Asks nothing of the back end.
export function commandAvailable(command: string): Promise<boolean> {
  return Promise.resolve(!knownMissing(command));
}

// Calls a command whose answer a view shows when it opens. A command that this build does not
// have gives `fallback` (the view's empty state); other failures are passed on.
export async function load<T>(command: string, args: Record<string, unknown> | undefined, fallback: T): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (e) {
    if (isMissingCommand(e, command)) return fallback;
    throw e;
  }
}

// Forgets what was learnt (tests).
export function resetCommandAnswers(): void {
  forgetMissingCommands();
}
