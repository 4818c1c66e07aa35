import { beforeEach, describe, expect, it, vi } from "vitest";
import { commandAvailable, isMissingCommand, resetCommandAnswers } from "../src/capabilities";

describe("command availability", () => {
  beforeEach(() => resetCommandAnswers());

  it("tells a missing command from one that refused the empty arguments, asking once per name", async () => {
    const call = vi.fn(async (command: string) => {
      if (command === "audio_start") throw "Command audio_start not found";
      throw `invalid args \`meetingId\` for command \`${command}\`: command ${command} missing required key meetingId`;
    });
    expect(await commandAvailable("audio_start", call)).toBe(false);
    expect(await commandAvailable("storage_get_meeting", call)).toBe(true);
    expect(await commandAvailable("audio_start", call)).toBe(false);
    expect(call).toHaveBeenCalledTimes(2);
    expect(call).toHaveBeenCalledWith("audio_start", {});
  });

  it("matches the not-found text for that command only", () => {
    expect(isMissingCommand("Command x_y not found", "x_y")).toBe(true);
    expect(isMissingCommand(new Error("Command x_y not found"), "x_y")).toBe(true);
    expect(isMissingCommand("Command other not found", "x_y")).toBe(false);
    expect(isMissingCommand("the application is still starting", "x_y")).toBe(false);
  });
});
