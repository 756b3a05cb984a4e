import { describe, expect, it } from "vitest";
import { createApi } from "./api";
import { createNetworkApi } from "./networkApi";

// The route function over a recorded service: answers by "METHOD path".
function service(answers: Record<string, { status: number; body?: unknown }> = {}) {
  const calls: string[] = [];
  const api = createApi(async (path, options) => {
    const key = `${options?.method ?? "GET"} ${path}`;
    calls.push(key);
    const answer = answers[key] ?? { status: 204 };
    const text = answer.body === undefined ? "" : JSON.stringify(answer.body);
    return { status: answer.status, headers: [], text: () => text, json: () => JSON.parse(text), bytes: () => new Uint8Array() } as never;
  });
  return { calls, network: createNetworkApi({ api }) };
}

describe("profile network calls", () => {
  it("refuses ids with letters before anything reaches the service", async () => {
    const { calls, network } = service();
    await expect(network.setPersonallyKnown("12a", true)).rejects.toThrow("Invalid profile ID");
    await expect(network.requestPartner("")).rejects.toThrow("Invalid profile ID");
    await expect(network.getProfileInsights("x")).rejects.toThrow("Invalid profile ID");
    expect(calls).toEqual([]);
  });

  it("ending a link or partnership answers \"none\" whatever the service says", async () => {
    const { network } = service({
      "DELETE /api/v1/profiles/5/link": { status: 200, body: { status: "accepted" } },
      "DELETE /api/v1/profiles/5/partner": { status: 200, body: { status: "pending_outgoing" } },
    });
    await expect(network.removeProfileLink("5")).resolves.toBe("none");
    await expect(network.removePartner("5")).resolves.toBe("none");
  });

  it("reads statuses, partner states and own links, leaving out what it cannot use", async () => {
    const { calls, network } = service({
      "PUT /api/v1/profiles/5/link": { status: 200, body: { status: "befriended" } },
      "GET /api/v1/me/partner": { status: 200, body: { partner: { profileId: 7, displayName: "Sam" }, outgoing: { profileId: "x" } } },
      "GET /api/v1/me/links": { status: 200, body: { items: [{ profileId: "8", status: "pending_incoming" }, { displayName: "no id" }] } },
      "PUT /api/v1/profiles/5/known": { status: 500, body: { code: "internal" } },
    });
    await expect(network.requestProfileLink("5")).resolves.toBe("none");
    expect(await network.getMyPartner()).toEqual({ partner: { profileId: "7", displayName: "Sam", primaryMediaHash: null }, outgoing: null });
    expect(await network.getMyProfileLinks()).toEqual([{ profileId: "8", displayName: null, primaryMediaHash: null, status: "pending_incoming" }]);
    await expect(network.setPersonallyKnown("5", true)).rejects.toThrow("Couldn't save “personally known”");
    await network.setPersonallyKnown("5", false);
    expect(calls.slice(-2)).toEqual(["PUT /api/v1/profiles/5/known", "DELETE /api/v1/profiles/5/known"]);
  });

  it("reads a profile that shows no insights as none, but a failure as a failure", async () => {
    const { network } = service({
      "GET /api/v1/profiles/5/insights": { status: 404, body: { code: "not_found", status: 404 } },
      "GET /api/v1/profiles/6/insights": { status: 503, body: { code: "unavailable", status: 503 } },
    });
    await expect(network.getProfileInsights("5")).resolves.toBeNull();
    await expect(network.getProfileInsights("6")).rejects.toThrow("That didn't work. Please try again.");
  });
});
