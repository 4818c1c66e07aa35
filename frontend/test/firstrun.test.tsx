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
      llm_router_reset_routing: () => null,
      llm_list_cloud_providers: () => [{ id: "anthropic", models: [{ id: "claude-sonnet-4-5", displayName: "Claude Sonnet" }] }],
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
    expect([result.ai_engine, result.llm_provider, result.key_verified, result.llm_model]).toEqual(["byok", "anthropic", true, null]);
    expect(backend.named("llm_router_reset_routing")).toHaveLength(1);
    expect(backend.named("llm_set_active")).toHaveLength(0);
  });

  // What the router reads is the per-task route, so the chosen model has to land there.
  it.each([
    ["an Ollama model", "ollama", "qwen2.5:0.5b"],
    ["a cloud model picked from the list", "openai", "gpt-4o"],
  ])("pins %s for every task", async (_what, provider, model) => {
    let done = false;
    const backend = fakeBackend({
      llm_validate_key: () => true,
      llm_store_api_key: () => null,
      llm_list_ollama_models: () => ["llama3.2:1b", "qwen2.5:0.5b"],
      llm_list_cloud_providers: () => [{ id: "openai", models: [{ id: "gpt-4o-mini", displayName: "GPT-4o mini" }, { id: "gpt-4o", displayName: "GPT-4o" }] }],
      llm_set_provider_base_url: () => null,
      llm_set_active: () => null,
      llm_router_set_routing: () => null,
      profile_set: () => ({}),
      archetype_apply_pack: () => null,
      onboarding_complete: () => null,
    });
    render(<FirstRunView onDone={() => { done = true; }} />);
    fireEvent.click(screen.getByDisplayValue(provider));
    if (provider === "ollama") fireEvent.input(screen.getByTestId("ollama-url"), { target: { value: " http://127.0.0.1:9/ " } });
    else fireEvent.input(screen.getByTestId("api-key"), { target: { value: "k" } });
    fireEvent.click(screen.getByTestId("check-provider"));
    const select = await screen.findByTestId(provider === "ollama" ? "ollama-model" : "cloud-model");
    fireEvent.change(select, { target: { value: model } });
    fireEvent.click(screen.getByTestId("next"));
    fireEvent.click(screen.getByTestId("finish"));
    await waitFor(() => expect(done).toBe(true));
    expect(backend.named("llm_set_provider_base_url").map((c) => c.args)).toEqual(provider === "ollama" ? [{ providerId: "ollama", baseUrl: "http://127.0.0.1:9/" }] : []);
    expect(backend.named("llm_set_active")[0].args).toEqual({ providerId: provider, modelId: model });
    expect(backend.named("llm_router_set_routing").map((c) => c.args)).toEqual(
      ["tagging", "summarization", "qna", "memoryRetrieval", "noteExpansion"].map((taskId) => ({ taskId, providerId: provider, modelId: model, useRecommendation: false })));
    expect(backend.named("onboarding_complete")[0].args.result.llm_model).toBe(model);
  });

  it("keeps Next shut while an Ollama server holds no model", async () => {
    fakeBackend({ llm_validate_key: () => true, llm_list_ollama_models: () => [] });
    render(<FirstRunView onDone={() => {}} />);
    fireEvent.click(screen.getByDisplayValue("ollama"));
    fireEvent.click(screen.getByTestId("check-provider"));
    await screen.findByText(/holds no models yet/);
    expect((screen.getByTestId("next") as HTMLButtonElement).disabled).toBe(true);
  });

  it("says in words that no server answered, and keeps the keyboard on the check until one does", async () => {
    let up = false;
    fakeBackend({
      llm_validate_key: () => { if (!up) throw "error trying to connect: tcp connect error: connection refused"; return true; },
      llm_list_ollama_models: () => ["llama3.2:1b"],
    });
    render(<FirstRunView onDone={() => {}} />);
    fireEvent.click(screen.getByDisplayValue("ollama"));
    const check = screen.getByTestId("check-provider");
    check.focus();
    fireEvent.click(check);
    const status = await screen.findByTestId("first-run-status");
    expect(status.textContent).toMatch(/^The check could not be made: Nothing answered at the server's address/);
    expect(status.textContent).not.toMatch(/tcp connect/);
    await waitFor(() => expect(document.activeElement).toBe(check));
    up = true;
    fireEvent.click(check);
    const select = await screen.findByTestId("ollama-model");
    await waitFor(() => expect(document.activeElement).toBe(select));
    // Next leads on to the kind of work, not past it to Finish.
    const next = screen.getByTestId("next");
    next.focus();
    fireEvent.click(next);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("archetype-other").querySelector("input")));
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
