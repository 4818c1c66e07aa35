// Keyboard focus after a change of screen. A control that goes away or turns disabled while it
// has the focus leaves it on the page body, where the next Tab starts from the top of the page;
// the focus then goes to the control the user needs next. Focus the user put somewhere else stays.
export function focusLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected || (active as HTMLButtonElement).disabled === true;
}

export function focusIfLost(target: HTMLElement | null | undefined): void {
  if (target && focusLost()) target.focus();
}

// The first control of a region, for a screen that has just replaced another.
export function firstControl(region: ParentNode | null | undefined): HTMLElement | null {
  return region?.querySelector<HTMLElement>("input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), a[href]") ?? null;
}
