// The memory: ask a question of one's own notes and meetings, review the vocabulary changes the
// memory proposes, edit the prompts it sends and keep the keys of its cloud services.
import { AskSection } from "./memory/AskSection";
import { ChunksSection } from "./memory/ChunksSection";
import { CloudKeysSection } from "./memory/CloudKeysSection";
import { PromptsSection } from "./memory/PromptsSection";
import { SuggestionsSection } from "./memory/SuggestionsSection";

export function MemoryView() {
  return (
    <div class="view memory-view" data-testid="memory-view">
      <h1>Memory</h1>
      <AskSection />
      <SuggestionsSection />
      <PromptsSection />
      <CloudKeysSection />
      <ChunksSection />
    </div>
  );
}
