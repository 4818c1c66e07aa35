// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { Button } from "../src/components/Button";
import { Dialog } from "../src/components/Dialog";
import { EmptyState } from "../src/components/EmptyState";
import { Field } from "../src/components/Field";
import { Loadable, type LoadState } from "../src/components/Loadable";
import { Progress } from "../src/components/Progress";
import { Toasts, showError, showToast, toasts } from "../src/components/Toasts";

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
  it("keeps errors until dismissed and lets notices go by themselves", () => {
    vi.useFakeTimers();
    try {
      render(<Toasts />);
      showError("Could not save", "database is locked");
      showToast("Saved");
      vi.advanceTimersByTime(5000);
      expect(toasts.value.map((t) => t.text)).toEqual(["Could not save: database is locked"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the error text and closes on its button", async () => {
    render(<Toasts />);
    showError("Could not add the card", { code: 7 });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain('Could not add the card: {"code":7}');
    fireEvent.click(screen.getByLabelText("Dismiss"));
    expect(toasts.value).toEqual([]);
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
