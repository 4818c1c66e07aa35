// Suggestions.
export function SuggestionsSection() {
  return (
    <section class="memory-section" data-testid="memory-suggestions">
      <h2>Suggestions</h2>
    </section>
  );
}
