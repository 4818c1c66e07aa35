// The knowledge graph: memory tags as nodes sized by weight, links by how often tags share
// passages, clusters as coloured hulls. Nodes can be dragged; positions are saved at most every
// 30 seconds after a drag. "Analyse meetings" runs the topic analysis with its progress.
import { useEffect, useRef, useState } from "preact/hooks";
import cytoscape from "cytoscape";
import type { Core } from "cytoscape";
import type { GraphAnalysisProgress, GraphData } from "../api";
import { call, listen } from "../ipc";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { Progress } from "../components/Progress";
import { showError } from "../components/Toasts";
import { plainError } from "../errors";
import { routeHref } from "../router";

export const SAVE_INTERVAL_MS = 30_000;

type Point = { x: number; y: number };

// Convex hull (monotone chain) of a set of points, counter-clockwise.
export function convexHull(points: Point[]): Point[] {
  const p = [...points].sort((a, b) => a.x - b.x || a.y - b.y);
  if (p.length < 3) return p;
  const cross = (o: Point, a: Point, b: Point) => (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
  const lower: Point[] = [];
  for (const q of p) {
    while (lower.length >= 2 && cross(lower[lower.length - 2], lower[lower.length - 1], q) <= 0) lower.pop();
    lower.push(q);
  }
  const upper: Point[] = [];
  for (let i = p.length - 1; i >= 0; i--) {
    while (upper.length >= 2 && cross(upper[upper.length - 2], upper[upper.length - 1], p[i]) <= 0) upper.pop();
    upper.push(p[i]);
  }
  return lower.slice(0, -1).concat(upper.slice(0, -1));
}

export const UNCLUSTERED = "#8a84a0";

// The graph's nodes once each (a tag in two clusters comes twice), with all its clusters; a node
// takes the colour of its first cluster, as the legend shows it.
export function graphElements(data: GraphData) {
  const colours = new Map(data.clusters.map((c) => [c.id, c.colour]));
  const nodes = new Map<string, { id: string; label: string; size: number; clusters: string[]; colour: string }>();
  for (const n of data.meetings) {
    const size = 18 + Math.sqrt(Math.max(0, n.duration ?? 0)) * 3;
    const node = nodes.get(n.id) ?? { id: n.id, label: n.title, size, clusters: [], colour: UNCLUSTERED };
    if (n.clusterId && !node.clusters.includes(n.clusterId)) node.clusters.push(n.clusterId);
    for (const c of data.clusters) if (c.meetingIds?.includes(n.id) && !node.clusters.includes(c.id)) node.clusters.push(c.id);
    node.colour = node.clusters.map((c) => colours.get(c)).find((c): c is string => typeof c === "string" && /^#[0-9a-f]{3,8}$|^rgb|^hsl/i.test(c)) ?? UNCLUSTERED;
    nodes.set(n.id, node);
  }
  const edges = data.links
    .filter((l) => nodes.has(l.sourceMeetingId) && nodes.has(l.targetMeetingId))
    .map((l) => ({ id: l.id, source: l.sourceMeetingId, target: l.targetMeetingId, width: 1 + l.strength * 6 }));
  return { nodes: [...nodes.values()], edges };
}

// What an analysis run changed, in a sentence: the links between meetings come from the topics
// the model found, so an analysis that adds none leaves the graph as it was. Meetings the model
// gave no usable answer for (`failed`) stay to be analysed by the next run.
export function analysisOutcome(total: number, before: GraphData | null, after: GraphData | null, failed = 0): string {
  if (total === 0) return "Every meeting was analysed before; there was nothing new to analyse.";
  const what = `Analysed ${total} meeting${total === 1 ? "" : "s"}`;
  const unanswered = failed > 0
    ? ` The model gave no usable answer for ${failed === total ? (total === 1 ? "it" : "any of them") : `${failed} of them`}, so word counts stand in for ${failed === 1 ? "its" : "their"} topics; ${failed === 1 ? "it stays" : "they stay"} to be analysed. Choose another model for tagging and analyse again.`
    : "";
  if (!after) return `${what}, but the graph could not be read again.${unanswered}`;
  const key = (d: GraphData) => new Set(d.links.map((l) => [l.sourceMeetingId, l.targetMeetingId].sort().join(" ")));
  const had = before ? key(before) : new Set<string>();
  const now = key(after);
  const added = [...now].filter((k) => !had.has(k)).length;
  if (added > 0) return `${what}: ${added} new link${added === 1 ? "" : "s"} between meetings.${unanswered}`;
  // Links of earlier runs are on screen: the run found nothing to add to them.
  if (now.size > 0)
    return `${what}: no new shared topics, so no new links. The ${now.size === 1 ? "link" : `${now.size} links`} between meetings found before ${now.size === 1 ? "stays" : "stay"}.${unanswered}`;
  return `${what}, but no shared topics were found, so the graph did not change.${unanswered}`;
}

// Labels must not cover each other. The layouts size a node with its label and keep a gap around
// it: linked meetings spread out by force, meetings without links sit on a grid that avoids overlaps.
export function graphLayout(nodeCount: number, edgeCount: number): cytoscape.LayoutOptions {
  if (nodeCount <= 1) return { name: "grid", animate: false };
  if (edgeCount === 0) return { ...gridWithoutOverlaps(), name: "grid" } as cytoscape.LayoutOptions;
  return {
    name: "cose", animate: false, nodeDimensionsIncludeLabels: true, nodeOverlap: 100, componentSpacing: 160,
    nodeRepulsion: () => 1_000_000, idealEdgeLength: () => 240, numIter: 2500, padding: 40,
  } as cytoscape.LayoutOptions;
}

function gridWithoutOverlaps(sort?: (a: cytoscape.NodeSingular, b: cytoscape.NodeSingular) => number): cytoscape.GridLayoutOptions {
  return { name: "grid", animate: false, avoidOverlap: true, avoidOverlapPadding: 24, nodeDimensionsIncludeLabels: true, padding: 40, sort } as cytoscape.GridLayoutOptions;
}

// Whether any two labels, as drawn, cover each other.
export function labelsOverlap(cy: Core): boolean {
  const boxes = cy.nodes().map((n) => n.boundingBox({ includeNodes: false, includeEdges: false, includeLabels: true } as never))
    .filter((b) => b.w > 0 && b.h > 0);
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i], b = boxes[j];
      if (a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2) return true;
    }
  return false;
}

// A force layout only pushes labels apart as far as its run allows; where some still cover each
// other, the nodes go onto a grid that cannot overlap, in the order the force layout put them
// (top to bottom in bands, then left to right), so neighbours stay near each other.
export function settleLabels(cy: Core): void {
  if (cy.nodes().length < 2 || !labelsOverlap(cy)) return;
  const band = 80;
  cy.layout(gridWithoutOverlaps((a, b) =>
    Math.floor(a.position("y") / band) - Math.floor(b.position("y") / band) || a.position("x") - b.position("x"))).run();
}

// Labels are drawn at this size, and hidden where the zoom would draw them smaller than the least
// readable size (far out, where they would only cover each other).
export const LABEL_FONT_PX = 12;
export const MIN_LABEL_PX = 9;

// The zoom the graph opens at: the whole graph, unless that is so far out that its labels would be
// hidden or hard to read; then it opens on the graph's middle at the zoom that draws them at their
// own size, and zooming out shows the rest.
export function openingZoom(fitZoom: number): number {
  return Math.max(fitZoom, 1);
}

// A colour token of the page's theme, for the drawing library that cannot read CSS variables.
function token(name: string, fallback: string): string {
  if (typeof getComputedStyle !== "function") return fallback;
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;
}

// Calls `save` after a drag, at most once per interval; `flush` saves what is still pending.
export function throttledSaver(save: () => void, interval = SAVE_INTERVAL_MS, now = () => Date.now()) {
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const fire = () => {
    timer = null;
    last = now();
    save();
  };
  return {
    dragged() {
      if (timer) return;
      const wait = last + interval - now();
      if (wait <= 0) fire();
      else timer = setTimeout(fire, wait);
    },
    flush() {
      if (timer) {
        clearTimeout(timer);
        fire();
      }
    },
  };
}

export function GraphView() {
  const box = useRef<HTMLDivElement>(null);
  const cyRef = useRef<Core | null>(null);
  const [data, setData] = useState<GraphData | null>(null);
  const [hulls, setHulls] = useState<{ id: string; colour: string; name: string; points: string }[]>([]);
  const [progress, setProgress] = useState<GraphAnalysisProgress | null>(null);
  const [outcome, setOutcome] = useState<{ text: string; error: boolean } | null>(null);
  const before = useRef<GraphData | null>(null);

  const load = () => call("graph_get_data").then((d) => { setData(d); return d; }, (e) => { showError("The graph could not be read", e); return null; });
  useEffect(() => {
    void load();
    let off: (() => void) | undefined;
    listen("graph:analysis_progress", (p) => {
      const payload = p as GraphAnalysisProgress;
      setProgress(payload.complete ? null : payload);
      if (payload.complete) {
        const was = before.current;
        before.current = null;
        void load().then((now) => setOutcome({ text: analysisOutcome(payload.total, was, now, payload.failed ?? 0), error: false }));
      }
    }).then((u) => (off = u), () => undefined);
    return () => off?.();
  }, []);

  useEffect(() => {
    if (!data || !box.current) return;
    const { nodes, edges } = graphElements(data);
    const cy = cytoscape({
      container: box.current,
      elements: [
        ...nodes.map((n) => ({ group: "nodes" as const, data: { id: n.id, label: n.label, size: n.size, colour: n.colour } })),
        ...edges.map((e) => ({ group: "edges" as const, data: e })),
      ],
      style: [
        // Labels sit under their node on a backing of the page colour, cut to a short width, and
        // hide when zoomed out so far that they would only overlap.
        { selector: "node", style: {
          width: "data(size)", height: "data(size)", label: "data(label)", "background-color": "data(colour)",
          "font-size": LABEL_FONT_PX, color: token("--color-text", "#1c1a24"), "text-valign": "bottom", "text-margin-y": 4,
          "text-wrap": "ellipsis", "text-max-width": "140px", "text-background-color": token("--color-surface", "#ffffff"),
          "text-background-opacity": 0.85, "text-background-padding": "2px", "text-background-shape": "roundrectangle",
          "min-zoomed-font-size": MIN_LABEL_PX, "border-width": 1, "border-color": token("--color-border", "#d9d6e4"),
        } },
        { selector: "edge", style: { width: "data(width)", "line-color": "#8a84a0", "curve-style": "straight", opacity: 0.6 } },
      ],
      layout: graphLayout(nodes.length, edges.length),
    });
    settleLabels(cy);
    const opening = openingZoom(cy.zoom());
    if (opening > cy.zoom()) {
      cy.zoom(opening);
      cy.center();
    }
    cyRef.current = cy;
    const clusterColour = new Map(data.clusters.map((c) => [c.id, c]));
    const drawHulls = () => {
      const out: typeof hulls = [];
      for (const c of data.clusters) {
        const members = nodes.filter((n) => n.clusters.includes(c.id));
        if (!members.length) continue;
        const pts: Point[] = [];
        for (const m of members) {
          const p = cy.getElementById(m.id).renderedPosition();
          const r = (m.size * cy.zoom()) / 2 + 10;
          for (let a = 0; a < 8; a++) pts.push({ x: p.x + r * Math.cos((a * Math.PI) / 4), y: p.y + r * Math.sin((a * Math.PI) / 4) });
        }
        out.push({ id: c.id, name: c.name, colour: clusterColour.get(c.id)!.colour, points: convexHull(pts).map((q) => `${q.x},${q.y}`).join(" ") });
      }
      setHulls(out);
    };
    const saver = throttledSaver(() => {
      const positions = cy.nodes().map((n) => ({ meetingId: n.id(), x: n.position("x"), y: n.position("y"), pinned: false }));
      call("graph_save_layout", { positions }).catch((e) => showError("The layout was not saved", e));
    });
    cy.on("render viewport position", drawHulls);
    cy.on("dragfree", "node", () => saver.dragged());
    drawHulls();
    return () => {
      saver.flush();
      cy.destroy();
      cyRef.current = null;
    };
  }, [data]);

  const analyse = async () => {
    setOutcome(null);
    before.current = data;
    try {
      setProgress({ processed: 0, total: 0, currentMeeting: null, complete: false });
      await call("graph_analyse_all");
    } catch (e) {
      setProgress(null);
      setOutcome({ text: `The analysis did not start: ${plainError(e).text}`, error: true });
    }
  };

  const empty = data && !data.meetings.length;
  return (
    <section class="view graph-view" data-testid="graph-view">
      <div class="view-header">
        <h1>Knowledge graph</h1>
        <Button onClick={analyse} busy={progress !== null}>Analyse meetings</Button>
      </div>
      {progress ? (
        <div data-testid="graph-progress">
          <Progress value={progress.total ? progress.processed / progress.total : undefined} label="Meeting analysis" />
          <p class="meta">{progress.currentMeeting ? `Analysing “${progress.currentMeeting}” (${progress.processed + 1} of ${progress.total})` : "Starting…"}</p>
        </div>
      ) : null}
      {outcome ? (
        <p class={outcome.error ? "error-box" : "status"} role={outcome.error ? "alert" : "status"} data-testid="graph-outcome">
          {outcome.text}
          {outcome.error || /did not change|another model/.test(outcome.text) ? <> <a href={routeHref({ view: "settings", section: "ai" })}>Settings → AI</a></> : null}
        </p>
      ) : null}
      {empty ? <EmptyState title="Nothing in the graph yet">Tags appear here as your memory learns them.</EmptyState> : null}
      <div class="graph-canvas" data-testid="graph-canvas" data-node-count={data ? graphElements(data).nodes.length : 0}
        data-link-count={data ? graphElements(data).edges.length : 0} hidden={Boolean(empty)}>
        <svg class="graph-hulls" aria-hidden="true">
          {hulls.map((h) => <polygon key={h.id} data-testid="graph-hull" points={h.points} fill={h.colour} fill-opacity={0.18} stroke={h.colour} />)}
        </svg>
        <div ref={box} class="graph-cy" />
      </div>
      {data?.clusters.length ? (
        <ul class="graph-legend">
          {data.clusters.map((c) => <li key={c.id}><span class="graph-swatch" style={{ background: c.colour }} />{c.name}</li>)}
        </ul>
      ) : null}
    </section>
  );
}
