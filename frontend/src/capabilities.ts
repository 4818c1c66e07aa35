// Which back-end commands this build of the program answers, so that a view can leave out a
// control whose command is not there instead of failing when it is used.
import { invoke } from "./ipc";
import { errorText } from "./errors";

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// True when a call failed because the back end has no command of that name.
export function isMissingCommand(error: unknown, command: string): boolean {
  return errorText(error) === `Command ${command} not found`;
}

const answers = new Map<string, Promise<boolean>>();

// Asks once per command by calling it without arguments. Only for commands that take a required
// argument: the back end answers such a call with its argument error before the command does
// anything, and a name it does not know with "Command … not found".
export function commandAvailable(command: string, call: Invoke = invoke): Promise<boolean> {
  let answer = answers.get(command);
  if (!answer) {
    answer = call(command, {}).then(
      () => true,
      (e) => !isMissingCommand(e, command),
    );
    answers.set(command, answer);
  }
  return answer;
}

// Forgets the answers (tests).
export function resetCommandAnswers(): void {
  answers.clear();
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
