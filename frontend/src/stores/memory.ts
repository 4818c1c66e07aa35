// One note's memory: how far its content is tagged, the tags found on it and the cards left out.
// Refreshed when the tagging worker reports progress or completion.
import { signal } from "@preact/signals";
import type { NoteTagGroup, NoteTagStatus } from "../api";
import { call, listen, type Unlisten } from "../ipc";
import type { LoadState } from "../components/Loadable";

export class NoteMemory {
  status = signal<LoadState<NoteTagStatus>>({ status: "loading" });
  tags = signal<LoadState<NoteTagGroup[]>>({ status: "loading" });
  excluded = signal<Set<string>>(new Set());
  private unlisten: Unlisten[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(readonly noteId: string, private api: typeof call = call) {}

  async open(): Promise<void> {
    for (const name of ["mem:tagging_progress", "mem:tagging_complete"])
      this.unlisten.push(await listen(name, () => this.refreshSoon()));
    await this.refresh();
  }

  close(): void {
    this.unlisten.forEach((u) => u());
    this.unlisten = [];
    if (this.timer) clearTimeout(this.timer);
  }

  // Progress events come per job; one refresh for a burst of them is enough.
  refreshSoon(): void {
    if (this.timer) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.refresh();
    }, 300);
  }

  async refresh(): Promise<void> {
    const noteId = this.noteId;
    await Promise.all([
      this.api("mem_note_tag_status", { noteId }).then((value) => { this.status.value = { status: "ready", value }; },
        (error) => { this.status.value = { status: "error", error }; }),
      this.api("mem_note_tags", { noteId }).then((value) => { this.tags.value = { status: "ready", value }; },
        (error) => { this.tags.value = { status: "error", error }; }),
      this.api("mem_note_excluded_elements", { noteId }).then((ids) => { this.excluded.value = new Set(ids); }, () => undefined),
    ]);
  }

  async setExcluded(elementId: string, excluded: boolean): Promise<void> {
    await this.api("mem_element_set_exclude_from_memory", { elementId, excluded });
    const next = new Set(this.excluded.value);
    if (excluded) next.add(elementId);
    else next.delete(elementId);
    this.excluded.value = next;
    await this.refresh();
  }
}
