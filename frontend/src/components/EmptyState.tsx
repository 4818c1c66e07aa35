import type { ComponentChildren } from "preact";

export function EmptyState({ title, children, testId }: { title: string; children?: ComponentChildren; testId?: string }) {
  return (
    <div class="empty-state" data-testid={testId}>
      <strong>{title}</strong>
      {children}
    </div>
  );
}
