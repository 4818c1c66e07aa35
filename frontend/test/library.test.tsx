// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { LibraryView } from "../src/views/LibraryView";
import { ancestorNames, buildTree, libraryNodes, libraryWorkspaceId, libraryWorkspaces, reorderedSiblings, selectedNodeId } from "../src/views/library/state";
import { baseName, guessMimeType } from "../src/views/library/CardPanel";
import { fakeBackend } from "./fake-backend";

const ws = { id: "w1", name: "Work", description: null, colour: "#705278", icon: "briefcase", createdAt: 1, isActive: true };
const node = (id: string, name: string, parentId: string | null = null, level = 1) =>
  ({ id, workspaceId: "w1", parentId, name, level, description: null, colour: "#705278", icon: "folder", sortOrder: 0, createdAt: 1 });

beforeEach(() => {
  libraryWorkspaces.value = { status: "loading" };
  libraryNodes.value = { status: "loading" };
  libraryWorkspaceId.value = null;
  selectedNodeId.value = null;
});
afterEach(cleanup);

describe("library tree helpers", () => {
  it("nests children, keeps orphans and loops visible, and names ancestors top first", () => {
    const nodes = [node("c", "Child", "p"), node("p", "Parent", null, 0), node("o", "Orphan", "gone"), node("g", "Grand", "c")];
    const tree = buildTree(nodes);
    expect(tree.map((t) => t.node.name)).toEqual(["Parent", "Orphan"]);
    expect(tree[0].children[0].children[0].node.name).toBe("Grand");
    expect(ancestorNames(nodes, "g")).toEqual(["Parent", "Child"]);
    expect(ancestorNames([node("a", "A", "b"), node("b", "B", "a")], "a")).toEqual(["B"]);
    expect(reorderedSiblings([node("a", "A"), node("b", "B"), node("x", "X", "a")], "b", -1)).toEqual(["b", "a"]);
    expect(reorderedSiblings([node("a", "A"), node("b", "B")], "a", -1)).toBeNull();
    expect(baseName("/home/u/report.PDF")).toBe("report.PDF");
    expect(guessMimeType("report.PDF")).toBe("application/pdf");
    expect(guessMimeType("README")).toBe("application/octet-stream");
  });
});

describe("library view", () => {
  it("shows the intro until it is dismissed, and the tree of the first workspace", async () => {
    const backend = fakeBackend({
      nl_get_workspaces: () => [ws],
      nl_get_nodes: () => [node("p", "Projects", null, 0), node("n", "Plan", "p")],
      nl_onboarding_status: () => ({ completed: false, completedAt: null }),
      nl_complete_onboarding: () => null,
      nl_get_manual_notes: () => [],
    });
    render(<LibraryView />);
    await screen.findByText("Plan");
    expect(screen.getAllByTestId("library-node").map((li) => li.querySelector("[data-node-name]")!.getAttribute("data-node-name"))).toEqual(["Projects", "Plan"]);
    fireEvent.click(await screen.findByTestId("library-intro-done"));
    await waitFor(() => expect(screen.queryByTestId("library-intro")).toBeNull());
    expect(backend.named("nl_complete_onboarding")).toHaveLength(1);
  });

  it("shows why a move was refused and keeps the dialog open", async () => {
    fakeBackend({
      nl_get_workspaces: () => [ws],
      nl_get_nodes: () => [node("p", "Projects", null, 0), node("n", "Plan", "p")],
      nl_onboarding_status: () => ({ completed: true, completedAt: 1 }),
      nl_get_manual_notes: () => [],
      nl_update_node: () => { throw "A node cannot be moved under itself or one of its descendants"; },
    });
    render(<LibraryView />);
    fireEvent.click(await screen.findByLabelText("Move Projects to…"));
    fireEvent.click(await screen.findByLabelText("Move under Plan"));
    expect((await screen.findByTestId("move-error")).textContent).toBe("Could not move: A node cannot be moved under itself or one of its descendants");
  });

  it("suggests tags from the gathered card content as chips", async () => {
    const backend = fakeBackend({
      nl_get_workspaces: () => [ws],
      nl_get_nodes: () => [node("p", "Projects", null, 0), node("n", "Plan", "p")],
      nl_onboarding_status: () => ({ completed: true, completedAt: 1 }),
      nl_get_manual_notes: () => [],
      nl_get_documents: () => [],
      nl_create_document: (a) => ({ id: "d", ...a.input, body: "", createdAt: 1, updatedAt: 1 }),
      nl_get_tag_definitions: () => [],
      nl_get_tags_for_card: () => [],
      nl_gather_card_content: () => ({ nodeName: "Plan", nodeDescription: null, meetingTitles: ["Kick-off"], meetingSummaries: [], transcriptExcerpts: [], manualNoteBodies: [], documentBodies: [], existingTagNames: ["old"] }),
      nl_suggest_tags: () => ["roadmap", "old"],
    });
    render(<LibraryView />);
    fireEvent.click(await screen.findByText("Plan"));
    fireEvent.click(await screen.findByTestId("library-suggest"));
    const chips = await screen.findByTestId("library-suggestions");
    expect(chips.textContent).toBe("+ roadmap");
    expect(backend.named("nl_suggest_tags")[0].args.input).toEqual({ cardTitle: "Plan", cardType: "note", parentNames: ["Projects"], content: "Kick-off" });
  });
});
