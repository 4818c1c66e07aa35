// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { CloudKeysSection } from "../src/views/memory/CloudKeysSection";
import { ChunksSection } from "../src/views/memory/ChunksSection";
import { fakeBackend } from "./fake-backend";

afterEach(cleanup);

describe("memory cloud keys and chunks", () => {
  it("sets, tests and deletes a key without ever showing it back", async () => {
    const b = fakeBackend({
      mem_cloud_api_key_set: () => null,
      mem_cloud_api_key_test: ({ provider }) => { if (provider === "google") throw "HTTP 400: API key not valid"; return null; },
      mem_cloud_api_key_delete: () => { throw "delete_credential: No matching entry found in secure storage"; },
    });
    render(<CloudKeysSection />);
    for (const id of ["anthropic", "openai", "google"]) expect(screen.getByTestId(`cloudkey-${id}`)).toBeTruthy();
    const input = screen.getByTestId("cloudkey-openai-input") as HTMLInputElement;
    expect(input.type).toBe("password");

    // Control characters and an empty field are refused before anything is sent.
    fireEvent.input(input, { target: { value: "sk-1\t2" } });
    fireEvent.click(screen.getByTestId("cloudkey-openai-set"));
    expect((await screen.findByRole("alert")).textContent).toContain("control character");
    expect(b.named("mem_cloud_api_key_set")).toHaveLength(0);

    fireEvent.input(input, { target: { value: "sk-secret" } });
    fireEvent.click(screen.getByTestId("cloudkey-openai-set"));
    expect((await screen.findByTestId("cloudkey-openai-status")).textContent).toBe("Key stored.");
    expect(b.named("mem_cloud_api_key_set").map((c) => c.args)).toEqual([{ provider: "openai", key: "sk-secret" }]);
    expect(input.value).toBe("");
    expect(document.body.textContent).not.toContain("sk-secret");

    fireEvent.click(screen.getByTestId("cloudkey-openai-test"));
    await waitFor(() => expect(screen.getByTestId("cloudkey-openai-status").textContent).toBe("OpenAI accepted the key."));
    fireEvent.click(screen.getByTestId("cloudkey-google-test"));
    await waitFor(() => expect(screen.getByTestId("cloudkey-google-status").textContent).toBe("HTTP 400: API key not valid"));
    fireEvent.click(screen.getByTestId("cloudkey-anthropic-delete"));
    await waitFor(() => expect(screen.getByTestId("cloudkey-anthropic-status").textContent).toContain("delete_credential: "));
    expect(b.named("mem_cloud_api_key_delete").map((c) => c.args)).toEqual([{ provider: "anthropic" }]);
  });

  it("previews the newest chunks and runs the tagging batch", async () => {
    const b = fakeBackend({
      mem_sample_chunks: () => [{ chunkId: "c1", textPreview: "budget talk", elementTitle: "Standup", elementKind: "meeting" },
        { chunkId: "c2", textPreview: "Ana: ship it", elementTitle: "Review", elementKind: "transcript_turn" },
        { chunkId: "c3", textPreview: "plan", elementTitle: "Roadmap", elementKind: "note_para" }],
      tagger_run_batch: () => ({ total: 5, tagged: 2, skipped: 3, failed: 0, budgetStopped: true }),
    });
    render(<ChunksSection />);
    fireEvent.click(screen.getByTestId("memory-chunks-load"));
    const list = await screen.findByTestId("memory-chunks-list");
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual(
      ["Standup (meeting)budget talk", "Review (meeting transcript)Ana: ship it", "Roadmap (note)plan"]);
    expect(b.named("mem_sample_chunks").map((c) => c.args)).toEqual([{ limit: 20 }]);
    fireEvent.click(screen.getByTestId("memory-batch-tag"));
    expect((await screen.findByTestId("memory-batch-result")).textContent).toBe(
      "2 of 5 chunks tagged, 3 skipped. Stopped at the monthly AI budget.");
  });
});
