// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { applyLayout, layoutFileName, presetsFirst, type LayoutItem } from "../src/layouts";
import { IntegrationsView } from "../src/views/IntegrationsView";
import { fakeBackend } from "./fake-backend";

function entry(id: string, status = "available") {
  return {
    id, name: id, tagline: `${id} tagline`, description: "", iconUrl: "", iconRef: null, publisher: "P", publisherUrl: null,
    version: "1", releaseDate: "", category: "productivity", tags: [], status, pricing: "Free", permissions: [],
    surfaces: { toolbar: null, canvasCardType: null, settingsSection: null, edgePanel: null },
    rating: { average: 4.5, count: 3 }, reviews: [], screenshots: [], keyFeatures: [], changelog: "",
    allowReviewSubmission: false, reviewSubmissionUrl: null, websiteUrl: null, supportUrl: null,
  };
}

describe("IntegrationsView", () => {
  afterEach(cleanup);

  it("enables an integration and asks to be told about a coming one", async () => {
    const rows = new Map<string, { id: string; enabled: boolean }>([["task-board", { id: "task-board", enabled: false }]]);
    const backend = fakeBackend({
      integration_list_catalog: () => [entry("task-board"), entry("mail-digest", "coming-soon")],
      integration_list_installed: () => [...rows.values()],
      integration_notify_list: () => [],
      integration_set_enabled: ({ id, on }) => {
        rows.set(id, { id, enabled: on });
        return rows.get(id);
      },
      integration_notify_me: () => null,
    });
    render(<IntegrationsView />);
    const toggle = await screen.findByRole("switch", { name: "Enable task-board" });
    expect((toggle as HTMLInputElement).checked).toBe(false);
    expect(screen.getByTestId("integration-remove-data")).toBeTruthy();
    fireEvent.click(toggle);
    await waitFor(() => expect((screen.getByRole("switch") as HTMLInputElement).checked).toBe(true));
    expect(backend.named("integration_set_enabled")[0].args).toEqual({ id: "task-board", on: true });

    fireEvent.click(screen.getByTestId("integration-notify"));
    await screen.findByTestId("integration-requested");
    expect(backend.named("integration_notify_me")[0].args).toEqual({ integrationId: "mail-digest" });

    fireEvent.click(screen.getByTestId("integrations-filter-enabled"));
    expect(screen.getAllByTestId("integration-card").map((c) => c.dataset.id)).toEqual(["task-board"]);
  });

  it("configures with words: an empty configuration says where the settings are, a flat one is a form", async () => {
    const stored: Record<string, string | null> = { "task-board": null, "calendar-sync": '{"syncIntervalMinutes":15,"notifyBeforeStart":true,"calendarName":"Work"}' };
    const backend = fakeBackend({
      integration_list_catalog: () => [entry("task-board"), entry("calendar-sync")],
      integration_list_installed: () => [],
      integration_notify_list: () => [],
      integration_get_config: ({ id }) => stored[id],
      integration_set_config: ({ id, json }) => { stored[id] = json; return null; },
    });
    render(<IntegrationsView />);
    const cards = await screen.findAllByTestId("integration-card");
    const configure = (id: string) => fireEvent.click(cards.find((c) => c.dataset.id === id)!.querySelector('[data-testid="integration-configure"]')!);

    configure("task-board");
    const empty = await screen.findByTestId("integration-config-empty");
    expect(empty.textContent).toBe("task-board has nothing to set here. Its settings are in Open Tasks.Close");
    expect(empty.querySelector("a")!.getAttribute("href")).toBe("#/tasks");
    expect(screen.queryByTestId("integration-config-text")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));

    configure("calendar-sync");
    const fields = await screen.findAllByTestId("integration-config-field");
    expect(fields.map((f) => f.textContent)).toEqual(["Sync interval minutes", "Notify before start", "Calendar name"]);
    fireEvent.input(fields[0].querySelector("input")!, { target: { value: "30" } });
    fireEvent.click(fields[1].querySelector("input")!);
    fireEvent.click(screen.getByTestId("integration-config-save"));
    await waitFor(() => expect(backend.named("integration_set_config")).toHaveLength(1));
    expect(JSON.parse(stored["calendar-sync"]!)).toEqual({ syncIntervalMinutes: 30, notifyBeforeStart: false, calendarName: "Work" });
    expect(document.body.textContent).not.toContain("{}");
  });

  it("says that a built-in integration works with its switch off, and where it is used", async () => {
    const sync = { ...entry("device-sync"), surfaces: { ...entry("x").surfaces, settingsSection: { sectionId: "sync", label: "Device sync", icon: "", order: 60, moduleRef: "" } } };
    fakeBackend({
      integration_list_catalog: () => [entry("task-board"), sync, entry("mail-digest", "coming-soon")],
      integration_list_installed: () => [{ id: "task-board", enabled: false }, { id: "device-sync", enabled: false }],
      integration_notify_list: () => [],
    });
    render(<IntegrationsView />);
    const cards = await screen.findAllByTestId("integration-card");
    const said = (id: string) => cards.find((c) => c.dataset.id === id)!;
    for (const id of ["task-board", "device-sync"]) {
      expect(said(id).textContent).toContain("works whether or not it is switched on");
      expect(said(id).textContent).not.toContain("Disabled");
    }
    expect(said("task-board").querySelector("[data-testid=integration-place]")!.getAttribute("href")).toBe("#/tasks");
    expect(said("device-sync").querySelector("[data-testid=integration-place]")!.getAttribute("href")).toBe("#/settings/devices");
    expect(said("mail-digest").querySelector("[data-testid=integration-built-in]")).toBeNull();
  });

  it("shows the loader's error", async () => {
    fakeBackend({
      integration_list_catalog: () => { throw "parse catalog: trailing characters at line 1 column 3"; },
      integration_list_installed: () => [],
      integration_notify_list: () => [],
    });
    render(<IntegrationsView />);
    expect((await screen.findByTestId("load-error")).textContent).toContain("trailing characters");
  });
});

describe("layouts", () => {
  const item = (id: string, type: string, x: number): LayoutItem =>
    ({ id, type, title: id, createdAt: x, updatedAt: x, width: 100, height: 50, x, y: 0, hasBody: false });
  const spec = JSON.stringify({
    direction: "horizontal", canvasPadding: 10, laneGap: 20, fallback: { kind: "skip" }, origin: { kind: "viewport-top-left" },
    lanes: [
      { label: "Text", match: { combinator: "OR", conditions: [{ kind: "type", values: ["text"] }] }, size: { mode: "fixed", value: 200 },
        arrangement: { kind: "stack", itemGap: 10, itemPadding: 0, density: "comfortable" }, sort: { key: "createdAt", direction: "asc" } },
      { label: "Titled", match: { combinator: "AND", conditions: [{ kind: "title", operator: "starts_with", value: "K" }] }, size: { mode: "auto" },
        arrangement: { kind: "stack", itemGap: 0, itemPadding: 0, density: "comfortable" }, sort: { key: "manual", direction: "asc" } },
    ],
  });

  it("places items in the first lane that takes them and leaves the rest", () => {
    const placed = applyLayout(spec, [item("b", "text", 5), item("a", "text", 1), item("Keep", "image", 9), item("x", "image", 3)]);
    expect(placed).toEqual([
      { id: "a", x: 10, y: 10, width: 100, height: 50 },
      { id: "b", x: 10, y: 70, width: 100, height: 50 },
      { id: "Keep", x: 230, y: 10, width: 100, height: 50 },
    ]);
  });

  it("names export files and lists presets first", () => {
    expect(layoutFileName("My  Layout: v2!")).toBe("my-layout-v2.quorlen-layout.json");
    expect(layoutFileName("***")).toBe("layout.quorlen-layout.json");
    const l = (id: string, kind: "preset" | "user") => ({ id, kind } as any);
    expect(presetsFirst([l("u1", "user"), l("p1", "preset"), l("u2", "user")]).map((x) => x.id)).toEqual(["p1", "u1", "u2"]);
  });
});
