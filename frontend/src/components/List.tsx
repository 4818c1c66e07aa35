import type { ComponentChildren } from "preact";

// `busy`: the list's items are still being fetched and will change.
export function List({ children, label, testId, class: cls, busy }: { children: ComponentChildren; label: string; testId?: string; class?: string; busy?: boolean }) {
  return (
    <ul class={`list ${cls ?? ""}`} aria-label={label} data-testid={testId} aria-busy={busy || undefined}>
      {children}
    </ul>
  );
}

export function ListItem({ selected, children, actions, testId }: { selected?: boolean; children: ComponentChildren; actions?: ComponentChildren; testId?: string }) {
  return (
    <li class={selected ? "list-item selected" : "list-item"} aria-current={selected || undefined} data-testid={testId}>
      <span class="grow">{children}</span>
      {actions ? <span class="item-actions">{actions}</span> : null}
    </li>
  );
}
