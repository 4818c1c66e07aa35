import { describe, expect, it } from "vitest";
import { outcomeText, routerOutcome } from "../src/routing";

describe("routed call outcomes", () => {
  it("tells budget stops, queued calls and plain failures apart", () => {
    const cases: [unknown, string, string][] = [
      ["BUDGET_WARN: This request will bring you to $8.50 of your $10.00 monthly cap.", "budget", "This request will bring you to $8.50 of your $10.00 monthly cap."],
      ["BUDGET_BLOCKED: over the cap", "budget", "over the cap"],
      ['OFFLINE_FAILURE:{"queuedId":4,"providerId":"openai","modelId":"m","originalError":"error trying to connect: tcp connect error: connection refused","localFallback":{"modelId":"g","plainLabel":"Balanced"}}',
        "queued", "Queued for retry: the call to OpenAI did not go through. Nothing answered at the server's address: the server is not running, or the address is wrong. " +
          "(Details: connection refused.) It is sent again by itself when OpenAI can be reached. You can switch this task to Balanced (on this computer) in Settings → AI."],
      ['OFFLINE_FAILURE:{"queuedId":5,"providerId":"openai-compat-custom","originalError":"operation timed out","localFallback":null}', "queued",
        "Queued for retry: the call to your own OpenAI-compatible server did not go through. The server did not answer in time. (Details: operation timed out.) " +
          "It is sent again by itself when your own OpenAI-compatible server can be reached."],
      ["OFFLINE_FAILURE:not json", "queued", "Queued for retry: the call to the model service did not go through. It is sent again by itself when the model service can be reached."],
      ["Provider returned 401 Unauthorized: bad key", "error", "Provider returned 401 Unauthorized: bad key"],
      [new Error("boom"), "error", "boom"],
    ];
    for (const [error, kind, text] of cases) {
      const o = routerOutcome(error);
      expect(o.kind).toBe(kind);
      expect(outcomeText(o)).toBe(text);
    }
    const queued = routerOutcome('OFFLINE_FAILURE:{"queuedId":4,"localFallback":null}');
    expect(queued.kind === "queued" && queued.queuedId).toBe(4);
  });
});
