// Prompts.
export function PromptsSection() {
  return (
    <section class="memory-section" data-testid="memory-prompts">
      <h2>Prompts</h2>
    </section>
  );
}
