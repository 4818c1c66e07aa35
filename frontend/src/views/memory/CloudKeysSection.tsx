// Cloud keys.
export function CloudKeysSection() {
  return (
    <section class="memory-section" data-testid="memory-cloudkeys">
      <h2>Cloud keys</h2>
    </section>
  );
}
