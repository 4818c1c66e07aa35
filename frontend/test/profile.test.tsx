// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { ProfileView, domainsList, domainsText, slugOf } from "../src/views/ProfileView";
import { parseRoute } from "../src/router";
import { fakeBackend } from "./fake-backend";

afterEach(cleanup);

const bounds = {
  maxInterests: 30, targetInterests: 12, maxClusters: 20, targetClusters: 8, maxTagsPerInterest: 10, targetTagsPerInterest: 5,
  maxTotalTags: 250, maxClustersPerTag: 4, topTagsFinal: 6, stageBMode: "local", hybridEnabled: true, hybridTriggerThreshold: 0.5,
  topChunks: 10, clusterBonusCoefficient: 0.15, contextTokensLocal: 2500, stageBCloudProvider: "anthropic", contextTokensCloud: 8000,
  recencyHalfLifeDays: 90, strengthThreshold: 0.3,
};
const row = (id: string, name: string) => ({ id, name, displayName: name, description: "", weight: 1, source: "user_declared", isActive: 1, embeddingId: null, createdAt: "t", updatedAt: "t" });

describe("memory profile view", () => {
  it("names and domains", () => {
    expect(slugOf("  Deep Work! ")).toBe("deep_work");
    expect(slugOf("Café Noir")).toBe("café_noir");
    expect(domainsText("Finance, , Tech")).toBe('["Finance","Tech"]');
    expect(domainsList('["A","B"]')).toBe("A, B");
    expect(domainsList("not json")).toBe("not json");
    expect(parseRoute("#/profile")).toEqual({ view: "profile" });
  });

  it("shows the empty vocabulary, adds an interest and shows a refused bound", async () => {
    const interests: ReturnType<typeof row>[] = [];
    const backend = fakeBackend({
      mem_profile_get: () => null,
      mem_interests_list: () => interests,
      mem_tags_list: () => [],
      mem_clusters_list: () => [],
      mem_bounds_get: () => bounds,
      mem_bounds_set: () => { throw "max_interests must be between 3 and 100, got 0"; },
      mem_interest_add: ({ input }) => { interests.push(row("i1", input.name)); return interests[0]; },
    });
    render(<ProfileView />);
    await waitFor(() => expect(screen.getByTestId("interests-empty")).toBeTruthy());
    fireEvent.input(screen.getByLabelText("Interest name"), { target: { value: "Deep Work" } });
    fireEvent.submit(screen.getByTestId("interest-add"));
    await waitFor(() => expect(screen.getAllByTestId("interest-row")).toHaveLength(1));
    expect(backend.named("mem_interest_add")[0].args.input).toMatchObject({ name: "deep_work", displayName: "Deep Work", weight: 1, source: "user_declared" });
    await waitFor(() => expect(screen.getByTestId("bound-maxInterests")).toBeTruthy());
    fireEvent.input(screen.getByTestId("bound-maxInterests"), { target: { value: "0" } });
    fireEvent.click(screen.getByTestId("bounds-save"));
    await waitFor(() => expect(screen.getByTestId("bounds-error").textContent).toBe("max_interests must be between 3 and 100, got 0"));
    expect(backend.named("mem_bounds_set")[0].args.bounds.maxInterests).toBe(0);
  });

  it("shows a load error", async () => {
    fakeBackend({ mem_profile_get: () => { throw "poisoned lock: another task failed inside"; } });
    render(<ProfileView />);
    await waitFor(() => expect(screen.getByTestId("load-error").textContent).toMatch(/failed halfway; restart Quorlen/));
  });
});
