import { beforeEach, describe, expect, it } from "vitest";
import { commandAvailable, isMissingCommand, load, resetCommandAnswers } from "../src/capabilities";
import { invoke } from "../src/ipc";
import { fakeBackend } from "./fake-backend";

describe("command availability", () => {
  beforeEach(() => resetCommandAnswers());

  it("asks the back end nothing, and learns a missing command from a real call", async () => {
    const b = fakeBackend({ storage_get_meeting: () => null });
    expect(await commandAvailable("audio_start")).toBe(true);
    expect(await commandAvailable("storage_get_meeting")).toBe(true);
    expect(b.calls).toEqual([]);

    await expect(invoke("audio_start", { meetingId: "m1" })).rejects.toBe("Command audio_start not found");
    await invoke("storage_get_meeting", { id: "m1" });
    expect(await commandAvailable("audio_start")).toBe(false);
    expect(await commandAvailable("storage_get_meeting")).toBe(true);
    // Another failure of a command that exists teaches nothing.
    fakeBackend({ storage_get_meeting: () => { throw "Command audio_start not found"; } });
    await invoke("storage_get_meeting", { id: "m1" }).catch(() => undefined);
    expect(await commandAvailable("storage_get_meeting")).toBe(true);
  });

  it("gives a view's fallback for a missing command and passes other failures on", async () => {
    fakeBackend({ broken: () => { throw "database is locked"; } });
    expect(await load("absent", {}, [])).toEqual([]);
    expect(await commandAvailable("absent")).toBe(false);
    await expect(load("broken", {}, [])).rejects.toBe("database is locked");
  });

  it("matches the not-found text for that command only", () => {
    expect(isMissingCommand("Command x_y not found", "x_y")).toBe(true);
    expect(isMissingCommand(new Error("Command x_y not found"), "x_y")).toBe(true);
    expect(isMissingCommand("Command other not found", "x_y")).toBe(false);
    expect(isMissingCommand("the application is still starting", "x_y")).toBe(false);
  });
});
