import { describe, expect, it, vi } from "vitest";
import type { GraphData, Task, TaskBoard } from "../src/api";
import { boardColumns, columnOf, dropSortOrder } from "../src/views/TasksView";
import { analysisOutcome, convexHull, graphElements, LABEL_FONT_PX, MIN_LABEL_PX, openingZoom, throttledSaver, UNCLUSTERED } from "../src/views/GraphView";

const board = (columnOrderJson: string | null) => ({ id: "b", columnOrderJson } as TaskBoard);
const task = (status: string, columnId: string | null = null) => ({ status, columnId } as Task);

describe("task board placement", () => {
  it("drops at the midpoint, 65536 past the ends, and asks to renumber close neighbours", () => {
    const cases: [number | undefined, number | undefined, number | null][] = [
      [undefined, undefined, 0], [undefined, 10, 10 - 65536], [10, undefined, 10 + 65536],
      [0, 65536, 32768], [1, 4, 2], [-3, 0, -2], [5, 6, null], [5, 5, null],
    ];
    for (const [before, after, want] of cases) expect(dropSortOrder(before, after)).toBe(want);
  });

  it("reads the board's columns and falls back to one per status", () => {
    expect(boardColumns(null).map((c) => c.id)).toEqual(["pending", "in_progress", "done", "cancelled"]);
    for (const bad of ["not json", "{}", "[]", "[1, null, {\"title\": 3}]"]) expect(boardColumns(board(bad))).toHaveLength(4);
    const cols = boardColumns(board('[{"id":"c1","title":"Later","status":"pending"},{"id":"c2","status":"bogus"}]'));
    expect(cols.map((c) => [c.id, c.title, c.status])).toEqual([["c1", "Later", "pending"], ["c2", "c2", "pending"]]);
    expect(columnOf(task("pending", "c2"), cols)).toBe("c2");
    expect(columnOf(task("pending", "gone"), cols)).toBe("c1");
    expect(columnOf(task("done"), cols)).toBeUndefined();
  });
});

describe("graph view helpers", () => {
  it("merges a tag listed once per cluster and keeps only links between known nodes", () => {
    const data = {
      meetings: [
        { id: "a", title: "A", duration: 100, clusterId: "k1" }, { id: "a", title: "A", duration: 100, clusterId: "k2" },
        { id: "b", title: "B", duration: null, clusterId: null },
      ],
      links: [{ id: "l1", sourceMeetingId: "a", targetMeetingId: "b", strength: 0.5 }, { id: "l2", sourceMeetingId: "a", targetMeetingId: "x", strength: 1 }],
      clusters: [], layout: [], topics: [],
    } as unknown as GraphData;
    const { nodes, edges } = graphElements(data);
    expect(nodes.map((n) => [n.id, n.clusters])).toEqual([["a", ["k1", "k2"]], ["b", []]]);
    expect(nodes[0].size).toBeGreaterThan(nodes[1].size);
    expect(edges.map((e) => e.id)).toEqual(["l1"]);
  });

  it("colours a node as its first cluster and leaves the others neutral", () => {
    const data = {
      meetings: [{ id: "a", title: "A", duration: 1, clusterId: "k1" }, { id: "b", title: "B", duration: 1, clusterId: null },
        { id: "c", title: "C", duration: 1, clusterId: "bad" }],
      links: [], layout: [], topics: [],
      clusters: [{ id: "k1", name: "Ops", colour: "#e4572e", meetingIds: ["a"] }, { id: "bad", name: "Odd", colour: "url(x)", meetingIds: ["c"] }],
    } as unknown as GraphData;
    expect(graphElements(data).nodes.map((n) => n.colour)).toEqual(["#e4572e", UNCLUSTERED, UNCLUSTERED]);
  });

  it("says what an analysis changed, also when it changed nothing", () => {
    const graph = (links: [string, string][]) => ({ meetings: [], clusters: [], layout: [], topics: [],
      links: links.map(([s, t], i) => ({ id: `l${i}`, sourceMeetingId: s, targetMeetingId: t, strength: 1 })) }) as unknown as GraphData;
    expect(analysisOutcome(0, graph([]), graph([]))).toMatch(/nothing new to analyse/);
    expect(analysisOutcome(2, graph([["a", "b"]]), graph([["b", "a"], ["a", "c"]]))).toBe("Analysed 2 meetings: 1 new link between meetings.");
    expect(analysisOutcome(3, graph([["a", "b"]]), graph([["a", "b"]]))).toBe(
      "Analysed 3 meetings: no new shared topics, so no new links. The link between meetings found before stays.");
    expect(analysisOutcome(1, graph([["a", "b"], ["b", "c"]]), graph([["a", "b"], ["c", "b"]]))).toBe(
      "Analysed 1 meeting: no new shared topics, so no new links. The 2 links between meetings found before stay.");
    expect(analysisOutcome(3, graph([]), graph([]))).toBe("Analysed 3 meetings, but no shared topics were found, so the graph did not change.");
    expect(analysisOutcome(1, null, null)).toMatch(/could not be read again/);
    // Meetings the model gave nothing usable for stay to be analysed, and the advice says so.
    expect(analysisOutcome(3, graph([["a", "b"]]), graph([["a", "b"]]), 2)).toMatch(
      /found before stays\. The model gave no usable answer for 2 of them, .*they stay to be analysed\. Choose another model for tagging and analyse again\.$/);
    expect(analysisOutcome(1, graph([]), graph([]), 1)).toMatch(/no usable answer for it, .*its topics; it stays to be analysed/);
    expect(analysisOutcome(3, graph([["a", "b"]]), graph([["a", "b"]]), 0)).not.toMatch(/another model/);
  });

  it("hulls drop inner points", () => {
    const hull = convexHull([{ x: 0, y: 0 }, { x: 2, y: 0 }, { x: 2, y: 2 }, { x: 0, y: 2 }, { x: 1, y: 1 }]);
    expect(hull).toHaveLength(4);
    expect(hull).not.toContainEqual({ x: 1, y: 1 });
  });

  it("saves at most once per interval after drags and flushes what is pending", () => {
    vi.useFakeTimers();
    let now = 0;
    const save = vi.fn();
    const saver = throttledSaver(save, 30_000, () => now);
    saver.dragged();
    expect(save).toHaveBeenCalledTimes(1);
    now = 5_000;
    saver.dragged();
    saver.dragged();
    expect(save).toHaveBeenCalledTimes(1);
    now = 30_000;
    vi.advanceTimersByTime(25_000);
    expect(save).toHaveBeenCalledTimes(2);
    now = 40_000;
    saver.dragged();
    saver.flush();
    expect(save).toHaveBeenCalledTimes(3);
    vi.useRealTimers();
  });
});

describe("the graph's opening zoom", () => {
  it.each([0.05, 0.49, 0.74])("draws the labels at a readable size where the whole graph would open at %s", (fit) => {
    const drawn = openingZoom(fit) * LABEL_FONT_PX;
    expect(drawn).toBeGreaterThanOrEqual(MIN_LABEL_PX);
    expect(drawn).toBeGreaterThanOrEqual(LABEL_FONT_PX);
  });

  it("opens on the whole graph when its labels are readable so", () => {
    expect(openingZoom(1.6)).toBe(1.6);
  });
});
