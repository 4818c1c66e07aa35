// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { Button } from "../src/components/Button";
import { Dialog } from "../src/components/Dialog";
import { EmptyState } from "../src/components/EmptyState";
import { Field } from "../src/components/Field";
import { Loadable, type LoadState } from "../src/components/Loadable";
import { Progress } from "../src/components/Progress";
import { ERROR_MS, INFO_MS, Toasts, dismissErrors, showError, showToast, toasts } from "../src/components/Toasts";

afterEach(() => {
  cleanup();
  toasts.value = [];
});

describe("Loadable", () => {
  const view = (state: LoadState<string[]>) =>
    render(<Loadable state={state} label="the notes" isEmpty={(l) => !l.length} empty={<EmptyState title="No notes" />}>{(l) => <ul>{l.map((x) => <li key={x}>{x}</li>)}</ul>}</Loadable>);

  it.each<[string, LoadState<string[]>, string]>([
    ["loading", { status: "loading" }, "Loading the notes…"],
    ["error", { status: "error", error: "disk I/O error" }, "Could not load the notes: disk I/O error"],
    ["empty", { status: "ready", value: [] }, "No notes"],
    ["filled", { status: "ready", value: ["a", "b"] }, "ab"],
  ])("shows the %s state", (_, state, text) => {
    const { container } = view(state);
    expect(container.textContent).toBe(text);
  });

  it("marks the error as an alert and the loading as progress", () => {
    view({ status: "error", error: new Error("gone") });
    expect(screen.getByRole("alert").textContent).toContain("gone");
    cleanup();
    view({ status: "loading" });
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBeNull();
  });
});

describe("Field", () => {
  it("ties its label, hint and error to the control", () => {
    render(<Field label="Port" hint="The plugin's port" error="Enter a port">{(id, d) => <input id={id} aria-describedby={d} />}</Field>);
    const input = screen.getByLabelText("Port");
    const described = input.getAttribute("aria-describedby")!.split(" ").map((id) => document.getElementById(id)!.textContent);
    expect(described).toEqual(["The plugin's port", "Enter a port"]);
    expect(screen.getByRole("alert").textContent).toBe("Enter a port");
  });
});

describe("Button and Progress", () => {
  it("does not send a click while busy", () => {
    const click = vi.fn();
    const { rerender } = render(<Button busy onClick={click}>Save</Button>);
    fireEvent.click(screen.getByText("Save"));
    expect(click).not.toHaveBeenCalled();
    rerender(<Button onClick={click}>Save</Button>);
    fireEvent.click(screen.getByText("Save"));
    expect(click).toHaveBeenCalledOnce();
  });

  it.each([[0.5, "50"], [1.7, "100"], [-1, "0"]])("shows %s as %s%%", (value, now) => {
    render(<Progress label="Export" value={value} />);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe(now);
  });
});

describe("Toasts", () => {
  it("lets notices and then errors go by themselves, but not while the pointer is on one", () => {
    vi.useFakeTimers();
    try {
      render(<Toasts />);
      showError("Could not save", "database is locked");
      showToast("Saved");
      vi.advanceTimersByTime(INFO_MS + 1);
      expect(toasts.value.map((t) => t.text)).toEqual(["Could not save: database is locked"]);
      vi.advanceTimersByTime(ERROR_MS);
      expect(toasts.value).toEqual([]);

      act(() => { showError("Could not save", "database is locked"); });
      fireEvent.mouseEnter(screen.getByRole("alert"));
      vi.advanceTimersByTime(ERROR_MS * 3);
      expect(toasts.value).toHaveLength(1);
      fireEvent.mouseLeave(screen.getByRole("alert"));
      vi.advanceTimersByTime(INFO_MS + 1);
      expect(toasts.value).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows one cause once, counting the repeats, and leaves the errors with the view", async () => {
    render(<Toasts />);
    const cause = "No model available for task Summarization: no local model is downloaded";
    showError("Could not summarise", cause);
    showError("Could not chat", cause);
    showError("Could not summarise", cause);
    showToast("Saved");
    expect(toasts.value.filter((t) => t.kind === "error")).toHaveLength(1);
    expect((await screen.findByTestId("toast-count")).textContent).toBe(" (×3)");
    dismissErrors();
    expect(toasts.value.map((t) => t.kind)).toEqual(["info"]);
  });

  it("says the cause in plain words with a link to where it is put right, and closes on its button", async () => {
    render(<Toasts />);
    showError("Could not tell the speakers apart", "Recording file not found: /home/ana/.local/share/com.quorlen.app/recordings/01a2f9.webm");
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).not.toMatch(/\/home|01a2f9|webm/);
    const fix = screen.getByTestId("toast-fix") as HTMLAnchorElement;
    expect(fix.textContent).toBe("Settings → Recording");
    expect(fix.getAttribute("href")).toBe("#/settings/recording");
    fireEvent.click(screen.getByLabelText("Dismiss"));
    expect(toasts.value).toEqual([]);
  });

  it("keeps at most three on screen", () => {
    render(<Toasts />);
    for (const n of [1, 2, 3, 4, 5]) showToast(`Notice ${n}`);
    expect(toasts.value.map((t) => t.text)).toEqual(["Notice 3", "Notice 4", "Notice 5"]);
  });
});

describe("Dialog", () => {
  it("shows its content only while open and closes on Escape", () => {
    const close = vi.fn();
    const { rerender } = render(<Dialog title="Delete card?" open={false} onClose={close}><p>gone</p></Dialog>);
    expect(screen.queryByText("gone")).toBeNull();
    rerender(<Dialog title="Delete card?" open onClose={close}><p>gone</p></Dialog>);
    expect(screen.getByText("gone")).toBeTruthy();
    fireEvent(document.querySelector("dialog")!, new Event("cancel", { cancelable: true }));
    expect(close).toHaveBeenCalledOnce();
  });
});
