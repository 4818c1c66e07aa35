// The window has no system frame: this bar moves, minimises, maximises and closes it through
// the window commands the access grant allows.
import { invoke, hostKind } from "../ipc";

const win = (command: string) => invoke(`plugin:window|${command}`, { label: "main" }).catch((e) => console.warn(`[titlebar] ${command}:`, e));

export function TitleBar() {
  const desktop = hostKind() === "desktop";
  return (
    <header class="titlebar" data-testid="titlebar"
      onMouseDown={desktop ? (e) => {
        if ((e.target as HTMLElement).closest("button") || e.button !== 0) return;
        if (e.detail === 2) void win("internal_toggle_maximize");
        else void win("start_dragging");
      } : undefined}>
      <img src="./quorlen-logo.svg" alt="" class="logo" />
      <span class="title">Quorlen</span>
      {desktop ? (
        <div class="window-buttons">
          <button type="button" title="Minimise" onClick={() => win("minimize")}>–</button>
          <button type="button" title="Maximise" onClick={() => win("toggle_maximize")}>□</button>
          <button type="button" title="Close" class="close" onClick={() => win("close")}>×</button>
        </div>
      ) : null}
    </header>
  );
}
