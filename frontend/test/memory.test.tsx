// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { MemoryPanel } from "../src/views/note/MemoryPanel";
import { CardMemory, MemoryContext } from "../src/views/note/CardMemory";
import { MemorySection } from "../src/views/settings/MemorySection";
import { NoteMemory } from "../src/stores/memory";
import { fakeBackend } from "./fake-backend";

afterEach(cleanup);

const status = (over: Record<string, unknown> = {}) => ({
  state: "yellow", totalElements: 2, taggedElements: 1, staleElements: 0, untaggedElements: 1, pendingElements: 1,
  currentChunkDone: 2, currentChunkTotal: 5, inProgress: true, hasError: false, lastTaggedAt: null, ...over,
});

describe("memory", () => {
  it("shows the note's light, counts and progress, and re-tags and removes tags through their commands", async () => {
    let tags = [{ tagId: "t1", displayName: "Budget", interestDisplayName: "Work", chunkCount: 1, elementIds: ["e1"], chunks: [{ chunkId: "c1", elementId: "e1", text: "the budget", strength: 0.8 }] }];
    const b = fakeBackend({
      mem_note_tag_status: () => status(),
      mem_note_tags: () => tags,
      mem_note_excluded_elements: () => [],
      mem_ingest_note: () => ({ jobsEnqueued: 2 }),
      mem_note_remove_tag: () => { tags = []; return 1; },
    });
    const memory = new NoteMemory("n1");
    await memory.open();
    render(<MemoryPanel memory={memory} />);
    expect(screen.getByTestId("memory-status").dataset.state).toBe("yellow");
    expect(screen.getByTestId("memory-counts").textContent).toBe("2 elements: 1 tagged, 1 untagged");
    expect(screen.getByTestId("memory-progress").textContent).toContain("chunk 2 of 5");
    fireEvent.change(screen.getByTestId("memory-depth"), { target: { value: "3" } });
    fireEvent.click(screen.getByTestId("memory-retag"));
    await waitFor(() => expect(b.named("mem_ingest_note").map((c) => c.args)).toEqual([{ noteId: "n1", depth: 3 }]));
    fireEvent.click(screen.getByText("Remove"));
    await screen.findByTestId("memory-no-tags");
    expect(b.named("mem_note_remove_tag").map((c) => c.args)).toEqual([{ noteId: "n1", tagId: "t1" }]);
  });

  it("leaves a card out of the memory and shows it as left out", async () => {
    let excluded: string[] = [];
    const b = fakeBackend({
      mem_note_tag_status: () => status({ totalElements: excluded.length ? 0 : 1 }),
      mem_note_tags: () => [],
      mem_note_excluded_elements: () => excluded,
      mem_element_set_exclude_from_memory: ({ elementId, excluded: on }) => { excluded = on ? [elementId] : []; return null; },
    });
    const memory = new NoteMemory("n1");
    await memory.open();
    render(<MemoryContext.Provider value={memory}><CardMemory elementId="e1" /></MemoryContext.Provider>);
    const box = screen.getByTestId("card-exclude") as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    await waitFor(() => expect(screen.getByTestId("card-memory").dataset.excluded).toBe("true"));
    expect(b.named("mem_element_set_exclude_from_memory").map((c) => c.args)).toEqual([{ elementId: "e1", excluded: true }]);
  });

  it("re-tags everything from the settings", async () => {
    const b = fakeBackend({ mem_retag_all: () => ({ jobsEnqueued: 4 }) });
    render(<MemorySection />);
    fireEvent.click(screen.getByTestId("memory-retag-all"));
    expect((await screen.findByTestId("memory-retag-result")).textContent).toBe("4 elements queued for tagging.");
    expect(b.named("mem_retag_all")).toHaveLength(1);
  });
});
