// @vitest-environment happy-dom
// The first-run flow and the theme colours, against a stand-in back end.
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { FirstRunView } from "../src/views/FirstRunView";
import { themeColours } from "../src/theme";
import { fakeBackend } from "./fake-backend";

afterEach(cleanup);

describe("first run", () => {
  it("keeps a checked key, seeds the chosen archetype and completes", async () => {
    let done = false;
    const backend = fakeBackend({
      llm_validate_key: ({ key }) => key === "good",
      llm_store_api_key: () => null,
      llm_set_active: () => null,
      profile_set: () => ({}),
      archetype_apply_pack: () => null,
      onboarding_complete: () => null,
    });
    render(<FirstRunView onDone={() => { done = true; }} />);
    expect((screen.getByTestId("next") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.input(screen.getByTestId("api-key"), { target: { value: "bad" } });
    fireEvent.click(screen.getByTestId("check-provider"));
    await screen.findByText("The provider refused this key.");
    expect(backend.named("llm_store_api_key")).toHaveLength(0);
    fireEvent.input(screen.getByTestId("api-key"), { target: { value: "good" } });
    fireEvent.click(screen.getByTestId("check-provider"));
    await screen.findByText("The key works and is kept in the system's keyring.");
    expect(backend.named("llm_store_api_key")[0].args).toEqual({ provider: "anthropic", key: "good" });
    fireEvent.click(screen.getByTestId("next"));
    fireEvent.click(screen.getByTestId("archetype-researcher").querySelector("input")!);
    fireEvent.click(screen.getByTestId("finish"));
    await waitFor(() => expect(done).toBe(true));
    const order = backend.calls.map((c) => c.command).filter((c) => ["profile_set", "archetype_apply_pack", "onboarding_complete"].includes(c));
    expect(order).toEqual(["profile_set", "archetype_apply_pack", "onboarding_complete"]);
    expect(backend.named("archetype_apply_pack")[0].args).toEqual({ archetypeId: "researcher" });
    const result = backend.named("onboarding_complete")[0].args.result;
    expect([result.ai_engine, result.llm_provider, result.key_verified]).toEqual(["byok", "anthropic", true]);
  });

  it("shows why setup could not be finished and stays open", async () => {
    let done = false;
    fakeBackend({ profile_set: () => ({}), archetype_apply_pack: () => { throw "failed to read pack designer: gone"; } });
    render(<FirstRunView onDone={() => { done = true; }} />);
    fireEvent.click(screen.getByText("No language model for now").querySelector("input") ?? screen.getByText("No language model for now"));
    fireEvent.click(screen.getByTestId("next"));
    fireEvent.click(screen.getByTestId("archetype-designer").querySelector("input")!);
    fireEvent.click(screen.getByTestId("finish"));
    expect(await screen.findByTestId("first-run-status")).toHaveProperty("textContent", "Setup could not be finished: failed to read pack designer: gone");
    expect(done).toBe(false);
  });
});

describe("theme colours", () => {
  it("takes only known tokens with colour values", () => {
    expect(themeColours('{"accent":"#ff0000","bg":"red;background:url(x)","text":"#abc","unknown":"#000"}')).toEqual({ accent: "#ff0000", text: "#abc" });
    expect(themeColours("not json")).toEqual({});
    expect(themeColours("[1]")).toEqual({});
  });
});
