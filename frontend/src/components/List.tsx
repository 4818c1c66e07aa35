import type { ComponentChildren } from "preact";

export function List({ children, label, testId, class: cls }: { children: ComponentChildren; label: string; testId?: string; class?: string }) {
  return (
    <ul class={`list ${cls ?? ""}`} aria-label={label} data-testid={testId}>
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
