// Ask your memory.
export function AskSection() {
  return (
    <section class="memory-section" data-testid="memory-ask">
      <h2>Ask your memory</h2>
    </section>
  );
}
