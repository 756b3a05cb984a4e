import { describe, expect, it } from "vitest";
import { createApi } from "./api";
import { createProfileApi, directConversationId, mirroredTravelPlan, travelPlanFromMirror } from "./profileApi";

const ALEX = "9007199254740993101";

// The route function over a recorded service: answers by "METHOD path".
function service(answers: Record<string, { status: number; body?: unknown }> = {}) {
  const calls: { method: string; path: string; body: unknown }[] = [];
  const events: [string, unknown][] = [];
  const api = createApi(async (path, options) => {
    const method = options?.method ?? "GET";
    calls.push({ method, path, body: options?.body });
    const answer = answers[`${method} ${path.split("?")[0]}`] ?? { status: 204 };
    const text = answer.body === undefined ? "" : JSON.stringify(answer.body);
    return { status: answer.status, headers: [], text: () => text, json: () => JSON.parse(text), bytes: () => new Uint8Array() } as never;
  });
  return { calls, events, profiles: createProfileApi({ api, dispatch: (name, detail) => events.push([name, detail]) }) };
}

const tap = (id: string, at: number, type = 1) => ({ profile: { id, displayName: id }, at, type, mutual: false });

describe("profile calls", () => {
  it("refuses ids with letters before anything reaches the service", async () => {
    const { calls, profiles } = service();
    await expect(profiles.blockProfile("12a")).rejects.toThrow("Invalid profile ID");
    await expect(profiles.hideProfile("")).rejects.toThrow("Invalid profile ID");
    await expect(profiles.reportProfile("x1", { reason: "SPAM", comment: "", locations: [] })).rejects.toThrow("Invalid profile ID");
    await profiles.recordProfileView("abc");
    expect(calls).toEqual([]);
  });

  it("loads the interest lists newest first; a view without a profile gets an id of its own", async () => {
    const { profiles } = service({
      "GET /api/v1/me/taps": { status: 200, body: { items: [tap("1", 10), tap("2", 30), { profile: null, at: 40 }] } },
      "GET /api/v1/me/views": { status: 200, body: { items: [{ primaryMediaHash: "h", viewedAt: 5, viewCount: 2 }, { profile: { id: ALEX }, viewedAt: 9, viewCount: 1 }], total: 3 } },
    });
    const lists = await profiles.loadInterest();
    expect(lists.taps.map((e) => e.id)).toEqual(["2", "1"]);
    expect(lists.views.map((e) => e.id)).toEqual([ALEX, "view:h:5"]);
    expect(lists.views[1].profile).toBeNull();
    expect(lists.viewedCount).toBe(3);
  });

  it("keeps received taps and views when only the sent taps fail", async () => {
    const calls: string[] = [];
    const api = createApi(async (path) => {
      calls.push(path);
      const sent = path.includes("direction=sent");
      const body = path.startsWith("/api/v1/me/views") ? { items: [], total: 0 } : { items: [tap("7", 1)] };
      const text = JSON.stringify(sent ? { code: "internal", status: 500 } : body);
      return { status: sent ? 500 : 200, headers: [], text: () => text, json: () => JSON.parse(text), bytes: () => new Uint8Array() } as never;
    });
    const lists = await createProfileApi({ api }).loadInterest();
    expect(lists.taps.map((e) => e.id)).toEqual(["7"]);
    expect(lists.sentTaps).toEqual([]);
    expect(calls.some((p) => p.includes("direction=sent"))).toBe(true);
  });

  it("sends reports, notes and hides with their bodies and events", async () => {
    const { calls, events, profiles } = service({ "PUT /api/v1/profiles/5/report": { status: 200, body: {} } });
    await profiles.reportProfile("5", { reason: "SPAM", comment: "buy things", locations: ["PROFILE_PHOTO"] });
    await profiles.reportProfile("5", { reason: "IMPERSONATION", comment: "  not them  ", locations: ["PROFILE_PHOTO"] });
    await profiles.setFavoriteNote("5", "  met at the gym ", " ");
    await profiles.hideProfile("5");
    expect(calls.map((c) => [c.method, c.path, c.body])).toEqual([
      ["PUT", "/api/v1/profiles/5/report", { reason: "SPAM", comment: "", locations: ["CHAT_MESSAGE"] }],
      ["PUT", "/api/v1/profiles/5/report", { reason: "IMPERSONATION", comment: "not them", locations: ["PROFILE_PHOTO"] }],
      ["PUT", "/api/v1/profiles/5/favorite", { note: "met at the gym", phoneNumber: null }],
      ["PUT", "/api/v1/profiles/5/hide", undefined],
    ]);
    expect(events).toEqual([["qv:favorites-changed", { profileId: "5" }], ["qv:grid-hide-state", { profileId: "5", hidden: true }]]);
  });

  it("reads a missing report as none", async () => {
    const { profiles } = service({ "GET /api/v1/profiles/5/report": { status: 404, body: { code: "not_found", status: 404 } } });
    await expect(profiles.getProfileReport("5")).resolves.toBeNull();
  });

  it("names direct conversations by the ids in numeric order past 2^53", () => {
    expect(directConversationId(ALEX, "101")).toBe(`101:${ALEX}`);
    expect(directConversationId("9007199254740993", "9007199254740992")).toBe("9007199254740992:9007199254740993");
  });

  it("sends travel plans with the service's names and mirrors them with the record's", async () => {
    const plan = { geohash: "u33dc0cppjs7", startsAt: "2027-03-01", endsAt: "2027-03-05", showOnProfile: true, notes: "Fair" };
    const { calls, profiles } = service({ "POST /api/v1/me/travel-plans": { status: 200, body: { travelPlans: [{ id: 7, ...plan }, { geohash: 1 }] } } });
    const saved = await profiles.createTravelPlan({ id: "x", ...plan });
    expect(calls[0].body).toEqual(plan);
    expect(saved).toEqual([{ id: "7", ...plan }]);
    const mirrored = mirroredTravelPlan(saved[0]);
    expect(mirrored).toEqual({ geohash: plan.geohash, startDate: "2027-03-01", endDate: "2027-03-05", showOnProfile: true, notes: "Fair" });
    expect(travelPlanFromMirror(mirrored)).toEqual(plan);
  });
});

describe("Now-post reports, the views summary and travel plan changes", () => {
  const plan = { geohash: "u33dc0cppjs7", startsAt: "2027-03-01", endsAt: "2027-03-05", showOnProfile: false, notes: "" };
  type Profiles = ReturnType<typeof service>["profiles"];

  it.each<[string, (p: Profiles) => Promise<unknown>, string, unknown]>([
    ["a Now-post report names only the post's locations, comment trimmed",
      (p) => p.reportRightNowPost("41", { reason: "HARASSMENT_BULLYING", comment: "  rude  ", locations: ["RIGHT_NOW_TEXT", "CHAT_MESSAGE"] }),
      "PUT /api/v1/rightnow/posts/41/report", { reason: "HARASSMENT_BULLYING", comment: "rude", locations: ["RIGHT_NOW_TEXT"] }],
    ["a spam Now-post report has no comment and names the whole post",
      (p) => p.reportRightNowPost("41", { reason: "SPAM", comment: "ads", locations: [] }),
      "PUT /api/v1/rightnow/posts/41/report", { reason: "SPAM", comment: "", locations: ["RIGHT_NOW_PHOTO", "RIGHT_NOW_TEXT"] }],
    ["reading a Now-post report", (p) => p.getRightNowPostReport("41"), "GET /api/v1/rightnow/posts/41/report", undefined],
    ["the views summary", (p) => p.getViewsSummary(), "GET /api/v1/me/views/summary", undefined],
    ["changing a trip sends it without its id", (p) => p.updateTravelPlan("3", { id: "3", ...plan }), "PUT /api/v1/me/travel-plans/3", plan],
    ["deleting a trip", (p) => p.deleteTravelPlan("3"), "DELETE /api/v1/me/travel-plans/3", undefined],
  ])("%s", async (_, call, route, body) => {
    const { calls, profiles } = service();
    await call(profiles);
    expect(calls.map((c) => [`${c.method} ${c.path}`, c.body])).toEqual([[route, body]]);
  });

  it.each<[string, (p: Profiles) => Promise<unknown>, string]>([
    ["reportRightNowPost", (p) => p.reportRightNowPost("41", { reason: "SPAM", comment: "", locations: [] }), "Failed to send report"],
    ["getRightNowPostReport", (p) => p.getRightNowPostReport("41"), "Failed to send report"],
    ["getViewsSummary", (p) => p.getViewsSummary(), "Failed to load views"],
    ["getTravelPlans", (p) => p.getTravelPlans("101"), "Failed to load travel plans"],
    ["createTravelPlan", (p) => p.createTravelPlan(plan), "Failed to save travel plan"],
    ["updateTravelPlan", (p) => p.updateTravelPlan("3", plan), "Failed to save travel plan"],
    ["deleteTravelPlan", (p) => p.deleteTravelPlan("3"), "Failed to delete travel plan"],
  ])("%s fails with its own text, whatever the service said", async (_, call, text) => {
    const failing = createApi(async () => {
      const body = JSON.stringify({ code: "internal", title: "Boom", detail: "database down" });
      return { status: 500, headers: [], text: () => body, json: () => JSON.parse(body), bytes: () => new Uint8Array() } as never;
    });
    await expect(call(createProfileApi({ api: failing }))).rejects.toMatchObject({ message: text, code: "internal", status: 500 });
  });

  it("reads a missing Now-post report as none, but passes other problems on", async () => {
    const missing = service({ "GET /api/v1/rightnow/posts/41/report": { status: 404, body: { code: "not_found" } } });
    await expect(missing.profiles.getRightNowPostReport("41")).resolves.toBeNull();
    const gone = service({ "GET /api/v1/rightnow/posts/41/report": { status: 403, body: { code: "forbidden" } } });
    await expect(gone.profiles.getRightNowPostReport("41")).rejects.toMatchObject({ code: "forbidden" });
  });

  it("reads the views summary with missing numbers as none", async () => {
    const full = service({ "GET /api/v1/me/views/summary": { status: 200, body: { total: 7, viewers: 3, lastViewedAt: 1_700_000_000_000 } } });
    await expect(full.profiles.getViewsSummary()).resolves.toEqual({ total: 7, viewers: 3, lastViewedAt: 1_700_000_000_000 });
    const bare = service({ "GET /api/v1/me/views/summary": { status: 200, body: { total: "7" } } });
    await expect(bare.profiles.getViewsSummary()).resolves.toEqual({ total: 0, viewers: 0, lastViewedAt: null });
  });
});
