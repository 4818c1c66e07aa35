// The window has no system frame: this bar moves, minimises, maximises and closes it through
// the window commands the access grant allows.
import { invoke, hostKind } from "./ipc";
import { h } from "./dom";

const win = (command: string) => invoke(`plugin:window|${command}`, { label: "main" }).catch((e) => console.warn(`[titlebar] ${command}:`, e));

export function titleBar(): HTMLElement {
  const desktop = hostKind() === "desktop";
  const bar = h("header", { class: "titlebar", "data-testid": "titlebar" },
    h("img", { src: "./quorlen-logo.svg", alt: "", class: "logo" }),
    h("span", { class: "title" }, "Quorlen"));
  if (desktop) {
    bar.addEventListener("mousedown", (e) => {
      if ((e.target as HTMLElement).closest("button")) return;
      if (e.button !== 0) return;
      if (e.detail === 2) void win("internal_toggle_maximize");
      else void win("start_dragging");
    });
    bar.append(h("div", { class: "window-buttons" },
      h("button", { type: "button", title: "Minimise", onclick: () => win("minimize") }, "–"),
      h("button", { type: "button", title: "Maximise", onclick: () => win("toggle_maximize") }, "□"),
      h("button", { type: "button", title: "Close", class: "close", onclick: () => win("close") }, "×")));
  }
  return bar;
}
