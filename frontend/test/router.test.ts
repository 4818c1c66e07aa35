import { describe, expect, it } from "vitest";
import { parseRoute, routeHref, type Route } from "../src/router";

describe("hash routes", () => {
  it.each<[string, Route]>([
    ["", { view: "meetings" }],
    ["#/", { view: "meetings" }],
    ["#/notes", { view: "notes" }],
    ["#/notes/abc-1", { view: "notes", id: "abc-1" }],
    ["#/meetings/m%2F1", { view: "meetings", id: "m/1" }],
    ["#/settings/obsidian", { view: "settings", section: "obsidian" }],
    ["#note/n1", { view: "notes", id: "n1" }],
    ["#meeting/m1", { view: "meetings", id: "m1" }],
    ["#/nowhere/x", { view: "meetings" }],
    ["#/notes/%E0%A4%A", { view: "notes", id: "%E0%A4%A" }],
  ])("%s opens %o", (hash, expected) => {
    expect(parseRoute(hash)).toEqual(expected);
  });

  it("writes every route so that it reads back the same", () => {
    for (const r of [{ view: "notes", id: "a b/c" }, { view: "settings", section: "general" }, { view: "meetings" }] as Route[])
      expect(parseRoute(routeHref(r))).toEqual(r);
  });
});
