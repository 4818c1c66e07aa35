// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { AskNotes } from "../src/components/AskNotes";
import { ModelsView, gigabytes, timeLeft } from "../src/views/ModelsView";
import { parseRoute } from "../src/router";
import { fakeBackend } from "./fake-backend";

afterEach(cleanup);

const model = (id: string, status: string, extra: Record<string, unknown> = {}) => ({
  id, tier: "standard", family: "gemma-4", displayName: `D ${id}`, plainLabel: `Label ${id}`, plainTagline: "tag",
  fileUrl: "https://h/x.gguf", fileSha256: "", fileSizeBytes: 5368709120, contextWindow: 4096,
  hardware: { minRamGb: 8, recommendedRamGb: 12, requiresGpu: false }, performance: { estimatedTokPerSecCpu: 5 },
  capabilities: {}, hiddenFromNewUsers: false, releaseDate: "", licenseUrl: "", eligible: true, eligibilityReason: null,
  state: { modelId: id, downloadStatus: status, bytesDownloaded: 0, bytesTotal: 0, sha256Verified: false, lastUsedAt: null, errorDetail: null, downloadedAt: null },
  ...extra,
});

describe("models page", () => {
  it("lists rows with the action that fits, hides hidden entries until downloaded, and acts", async () => {
    const backend = fakeBackend({
      llm_list_local_models: () => [
        model("a", "not_downloaded", { eligible: false, eligibilityReason: "Needs 8 GB of RAM, your system has 7.8 GB" }),
        model("b", "paused"), model("c", "downloaded"),
        model("h", "not_downloaded", { hiddenFromNewUsers: true }), model("h2", "downloaded", { hiddenFromNewUsers: true }),
      ],
      llm_is_available: () => false,
      llm_download_model: () => null,
      llm_delete_model: () => { throw "Failed to remove file x: Permission denied"; },
    });
    render(<ModelsView />);
    await waitFor(() => expect(screen.getAllByTestId("model-row")).toHaveLength(4));
    expect(screen.queryByText("Label h")).toBeNull();
    expect(screen.getByText(/your system has 7.8 GB/)).toBeTruthy();
    expect(screen.getAllByTestId("model-row")[1].textContent).toMatch(/5.0 GB · needs 8 GB RAM/);
    expect(screen.getByTestId("llm-available").textContent).toMatch(/need the llama.cpp engine/);
    expect(screen.getAllByTestId("model-resume")).toHaveLength(1);
    fireEvent.click(screen.getAllByTestId("model-download")[0]);
    await waitFor(() => expect(backend.named("llm_download_model")[0].args).toEqual({ modelId: "a" }));
    await waitFor(() => expect(screen.getAllByTestId("model-cancel")).toHaveLength(1));
    fireEvent.click(screen.getAllByTestId("model-delete")[0]);
    await waitFor(() => expect(backend.named("llm_delete_model")[0].args).toEqual({ modelId: "c" }));
    await waitFor(() => expect(backend.named("llm_list_local_models").length).toBeGreaterThan(1));  // a failure reloads the rows
  });

  it("shows a load error", async () => {
    fakeBackend({ llm_list_local_models: () => { throw "Failed to parse local_models.json: bad"; }, llm_is_available: () => true });
    render(<ModelsView />);
    await waitFor(() => expect(screen.getByTestId("load-error").textContent).toMatch(/Failed to parse/));
  });

  it("formats sizes and time left, and routes #/models", () => {
    expect(gigabytes(0)).toBe("—");
    expect(gigabytes(1073741824 * 2.25)).toBe("2.3 GB");
    expect(timeLeft(null)).toBe("");
    expect(timeLeft(42)).toBe("42 s left");
    expect(timeLeft(600)).toBe("10 min left");
    expect(parseRoute("#/models")).toEqual({ view: "models" });
  });
});

describe("ask these notes", () => {
  const notes = [{ id: "n1", workspaceId: "w", parentId: null, title: "Plans", sortOrder: 0, createdAt: "", updatedAt: "", deletedAt: null, noteType: "canvas" as const, pageColumnCount: null }];

  it("sends the ticked notes with the history and keeps the question on an error", async () => {
    let fail = true;
    const backend = fakeBackend({
      llm_chat_notes: () => {
        if (fail) { fail = false; throw "llama-completion/llama-cli binary not found"; }
        return { response: "Ship on Friday.", summaryUpdate: null };
      },
    });
    render(<AskNotes notes={notes} />);
    fireEvent.click(screen.getByTestId("ask-notes-open"));
    fireEvent.click(screen.getByTestId("ask-notes-send"));
    expect(screen.getByRole("alert").textContent).toMatch(/Tick at least one note/);
    fireEvent.click(screen.getByTestId("ask-note-pick"));
    fireEvent.input(screen.getByTestId("ask-notes-question"), { target: { value: "When?" } });
    fireEvent.click(screen.getByTestId("ask-notes-send"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(
      "The local model tool (llama.cpp) is not installed, so models on this computer cannot run. (Details: llama-completion or llama-cli was not found.)"));
    expect((screen.getByTestId("ask-notes-question") as HTMLTextAreaElement).value).toBe("When?");
    fireEvent.click(screen.getByTestId("ask-notes-send"));
    await waitFor(() => expect(screen.getByTestId("ask-notes-history").textContent).toMatch(/Ship on Friday/));
    expect(backend.named("llm_chat_notes")[1].args).toEqual({ noteIds: ["n1"], meetingIds: [], message: "When?", history: [], provider: null, modelId: null });
  });

  it("starts on the model questions are routed to and offers every provider that is set up", async () => {
    const provider = (id: string, displayName: string, takesKey: boolean, editable: boolean, models: string[] = []) => ({
      id, name: id, displayName, baseUrl: "", baseUrlEditable: editable, status: "ga",
      keyFormat: takesKey ? { regex: "", placeholder: "", helpText: "" } : null,
      models: models.map((m) => ({ id: m, displayName: m })),
    });
    const backend = fakeBackend({
      llm_list_cloud_providers: () => [
        provider("anthropic", "Anthropic", true, false, ["claude-sonnet-4-5"]),
        provider("openai", "OpenAI", true, false, ["gpt-4o-mini"]),
        provider("openai-compat-custom", "Custom server", true, true),
        provider("ollama", "Ollama", false, true),
      ],
      llm_has_provider_key: ({ providerId }) => providerId === "openai",
      llm_get_provider_base_url: ({ providerId }) => (providerId === "ollama" ? "http://127.0.0.1:11434" : null),
      llm_router_recommend_for_task: () => ({ providerId: "ollama", modelId: "qwen2.5:0.5b", reason: "" }),
      llm_chat_notes: () => ({ response: "Friday.", summaryUpdate: null }),
    });
    render(<AskNotes notes={notes} />);
    fireEvent.click(screen.getByTestId("ask-notes-open"));
    const source = () => screen.getByTestId("ask-notes-source") as HTMLSelectElement;
    await waitFor(() => expect(source().value).toBe("ollama"));
    expect([...source().options].map((o) => o.textContent)).toEqual(["On this computer", "OpenAI", "Ollama"]);
    expect((screen.getByTestId("ask-notes-model") as HTMLInputElement).value).toBe("qwen2.5:0.5b");
    fireEvent.click(screen.getByTestId("ask-note-pick"));
    fireEvent.input(screen.getByTestId("ask-notes-question"), { target: { value: "When?" } });
    fireEvent.click(screen.getByTestId("ask-notes-send"));
    await waitFor(() => expect(backend.named("llm_chat_notes")).toHaveLength(1));
    expect(backend.named("llm_chat_notes")[0].args).toMatchObject({ provider: "ollama", modelId: "qwen2.5:0.5b" });

    // Another source starts on its first catalogue model; each keeps its own when switched back.
    const model = () => screen.getByTestId("ask-notes-model") as HTMLInputElement;
    fireEvent.change(source(), { target: { value: "openai" } });
    await waitFor(() => expect(model().value).toBe("gpt-4o-mini"));
    fireEvent.input(model(), { target: { value: "gpt-4o" } });
    fireEvent.change(source(), { target: { value: "ollama" } });
    await waitFor(() => expect(model().value).toBe("qwen2.5:0.5b"));
    fireEvent.change(source(), { target: { value: "openai" } });
    await waitFor(() => expect(model().value).toBe("gpt-4o"));
    fireEvent.change(source(), { target: { value: "ollama" } });
    fireEvent.input(screen.getByTestId("ask-notes-question"), { target: { value: "Who?" } });
    fireEvent.click(screen.getByTestId("ask-notes-send"));
    await waitFor(() => expect(backend.named("llm_chat_notes")).toHaveLength(2));
    expect(backend.named("llm_chat_notes")[1].args).toMatchObject({ provider: "ollama", modelId: "qwen2.5:0.5b" });
  });
});
