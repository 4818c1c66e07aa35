// @vitest-environment happy-dom
// Settings → AI → Providers against a stand-in back end: a key shows as set or not set (never
// itself), can be replaced and removed; an address is stored, or reset when emptied; a model
// chosen there is pinned for every task.
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { AiProviders } from "../src/views/settings/AiProviders";
import { AiRoutingSection } from "../src/views/settings/AiRoutingSection";
import { fakeBackend } from "./fake-backend";

afterEach(cleanup);

const PROVIDERS = [
  { id: "anthropic", name: "Anthropic", displayName: "Anthropic Claude", baseUrl: "https://api.anthropic.com", baseUrlEditable: false,
    keyFormat: { regex: "", placeholder: "sk-ant-...", helpText: "Create a key." }, status: "available",
    models: [{ id: "claude-sonnet-4-5", displayName: "Claude Sonnet" }] },
  { id: "openai-compat-custom", name: "Custom", displayName: "Custom server", baseUrl: "", baseUrlEditable: true,
    keyFormat: { regex: ".*", placeholder: "optional", helpText: "" }, status: "beta", models: [] },
  { id: "ollama", name: "Ollama", displayName: "Ollama", baseUrl: "http://localhost:11434", baseUrlEditable: true, keyFormat: null, status: "available", models: [] },
];

function backend(state: { keys: Record<string, string>; urls: Record<string, string> }) {
  return fakeBackend({
    llm_list_cloud_providers: () => PROVIDERS,
    llm_has_provider_key: ({ providerId }) => providerId in state.keys,
    llm_store_api_key: ({ provider, key }) => { state.keys[provider] = key; return null; },
    llm_delete_provider_key: ({ providerId }) => { delete state.keys[providerId]; return null; },
    llm_get_provider_base_url: ({ providerId }) => state.urls[providerId] ?? null,
    llm_set_provider_base_url: ({ providerId, baseUrl }) => { state.urls[providerId] = baseUrl; return null; },
    llm_delete_provider_base_url: ({ providerId }) => { delete state.urls[providerId]; return null; },
    llm_list_ollama_models: ({ baseUrl }) => { if (baseUrl !== "http://127.0.0.1:9") throw "Couldn't connect"; return ["llama3.2:1b", "qwen2.5:0.5b"]; },
    llm_set_active: () => null,
    llm_router_set_routing: () => null,
  });
}

describe("Settings → AI providers", () => {
  it("shows whether a key is set, never the key, and replaces and removes it", async () => {
    const state = { keys: { anthropic: "sk-ant-SECRET" } as Record<string, string>, urls: {} };
    backend(state);
    const { container } = render(<AiProviders onRoutesChanged={() => {}} />);
    const row = within(await screen.findByTestId("provider-anthropic"));
    await row.findByText("Key: set");
    expect(container.innerHTML).not.toContain("SECRET");
    expect((row.getByTestId("key-input") as HTMLInputElement).value).toBe("");

    fireEvent.click(row.getByTestId("key-save"));
    expect(await row.findByTestId("provider-error")).toHaveProperty("textContent", "Type the new key first.");
    fireEvent.input(row.getByTestId("key-input"), { target: { value: " sk-ant-NEW " } });
    fireEvent.click(row.getByTestId("key-save"));
    await row.findByText("Key saved.");
    expect(state.keys.anthropic).toBe("sk-ant-NEW");
    expect((row.getByTestId("key-input") as HTMLInputElement).value).toBe("");

    fireEvent.click(row.getByTestId("key-remove"));
    await row.findByText("Key: not set");
    expect(state.keys).toEqual({});
    expect(row.queryByTestId("key-remove")).toBeNull();
    expect(within(screen.getByTestId("provider-ollama")).queryByTestId("key-input")).toBeNull();
  });

  it("stores an address, refuses one that is no address, and resets it when emptied", async () => {
    const state = { keys: {}, urls: { "openai-compat-custom": "http://10.0.0.5:8080/v1" } as Record<string, string> };
    backend(state);
    render(<AiProviders onRoutesChanged={() => {}} />);
    const row = within(await screen.findByTestId("provider-openai-compat-custom"));
    await waitFor(() => expect((row.getByTestId("url-input") as HTMLInputElement).value).toBe("http://10.0.0.5:8080/v1"));
    fireEvent.input(row.getByTestId("url-input"), { target: { value: "localhost:8080" } });
    fireEvent.click(row.getByTestId("url-save"));
    await row.findByText(/must start with http/);
    expect(state.urls["openai-compat-custom"]).toBe("http://10.0.0.5:8080/v1");
    fireEvent.input(row.getByTestId("url-input"), { target: { value: " http://127.0.0.1:8081/v1 " } });
    fireEvent.click(row.getByTestId("url-save"));
    await row.findByText("Address saved.");
    expect(state.urls["openai-compat-custom"]).toBe("http://127.0.0.1:8081/v1");
    fireEvent.input(row.getByTestId("url-input"), { target: { value: "" } });
    fireEvent.click(row.getByTestId("url-save"));
    await row.findByText("Address reset to none.");
    expect(state.urls).toEqual({});
  });

  it("lists the Ollama server's models at its stored address and pins the chosen one for every task", async () => {
    const state = { keys: {}, urls: { ollama: "http://127.0.0.1:9" } as Record<string, string> };
    const b = backend(state);
    let changed = 0;
    render(<AiProviders onRoutesChanged={() => { changed++; }} />);
    const row = within(await screen.findByTestId("provider-ollama"));
    await waitFor(() => expect((row.getByTestId("url-input") as HTMLInputElement).value).toBe("http://127.0.0.1:9"));
    fireEvent.click(row.getByTestId("list-models"));
    await row.findByText("The server holds 2 models.");
    fireEvent.change(row.getByTestId("model-select"), { target: { value: "qwen2.5:0.5b" } });
    fireEvent.click(row.getByTestId("use-everywhere"));
    await row.findByText("Every task now uses qwen2.5:0.5b.");
    expect(b.named("llm_set_active")[0].args).toEqual({ providerId: "ollama", modelId: "qwen2.5:0.5b" });
    expect(b.named("llm_router_set_routing").map((c) => [c.args.taskId, c.args.providerId, c.args.modelId, c.args.useRecommendation])).toEqual(
      ["tagging", "summarization", "qna", "memoryRetrieval", "noteExpansion"].map((t) => [t, "ollama", "qwen2.5:0.5b", false]));
    expect(changed).toBe(1);

    // A server that does not answer says so and pins nothing more.
    state.urls.ollama = "http://127.0.0.1:1";
    cleanup();
    render(<AiProviders onRoutesChanged={() => {}} />);
    const again = within(await screen.findByTestId("provider-ollama"));
    await waitFor(() => expect((again.getByTestId("url-input") as HTMLInputElement).value).toBe("http://127.0.0.1:1"));
    fireEvent.click(again.getByTestId("list-models"));
    expect(await again.findByTestId("provider-error")).toHaveProperty("textContent", "Couldn't connect");
  });
});

describe("Settings → AI routes, costs and queue", () => {
  it("name providers, tasks and failures in words, not in the back end's codes", async () => {
    fakeBackend({
      llm_list_cloud_providers: () => PROVIDERS,
      llm_has_provider_key: () => false,
      llm_get_provider_base_url: () => null,
      llm_router_get_routing: () => [{ taskId: "qna", providerId: "openai-compat-custom", modelId: "qwen2.5-7b", useRecommendation: false, updatedAt: "" }],
      llm_router_recommend_for_task: ({ taskId }) => { throw `No model available for task ${taskId}: no cloud key for openai-compat-custom`; },
      llm_list_ollama_models: () => { throw "error trying to connect: tcp connect error: connection refused"; },
      budget_get_settings: () => ({ monthlyCapUsd: 0, warnThresholdPercent: 80, enforced: true, updatedAt: "" }),
      budget_get_current_month_spend: () => 0.5,
      budget_get_usage_history: () => [{ id: 1, occurredAt: "2026-12-01T10:00:00Z", providerId: "openai-compat-custom", modelId: "qwen2.5-7b", taskId: "qna",
        inputTokens: 10, outputTokens: 5, cacheReadTokens: 0, cacheWriteTokens: 0, estimatedCostUsd: 0.5, durationMs: 10 }],
      pending_cloud_calls_list: () => [{ id: 3, queuedAt: "2026-12-01 10:00:00", taskId: "memoryRetrieval", providerId: "openai-compat-custom", modelId: "m",
        requestJson: "{}", userConfirmedOverWarn: false, lastError: "error trying to connect: tcp connect error: connection refused", retryCount: 1, lastAttemptedAt: null }],
    });
    const { container } = render(<AiRoutingSection s={{} as never} />);
    const table = await screen.findByTestId("usage-table");
    expect(table.textContent).toContain("qwen2.5-7b via your own OpenAI-compatible server");
    expect(table.textContent).toContain("Questions and chat");
    const queued = screen.getByTestId("queued-calls");
    await waitFor(() => expect(queued.textContent).toContain("(Memory search)"));
    expect(queued.textContent).toContain("Nothing answered at the server's address");
    await waitFor(() => expect(screen.getByTestId("route-qna").textContent).toContain("via your own OpenAI-compatible server"));
    await waitFor(() => expect(screen.getByTestId("route-memoryRetrieval").textContent).toContain("No language model is set up for memory search"));
    expect(container.textContent).not.toMatch(/openai-compat-custom|\bqna\b|memoryRetrieval|tcp connect/);
  });
});
