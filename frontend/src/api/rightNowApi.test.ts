import { describe, expect, it } from "vitest";
import { createApi } from "./api";
import { createRightNowApi, RightNowError, startInRange, upcomingLimit } from "./rightNowApi";

// The route function over recorded answers, by "METHOD path" (a list answers in turn).
function service(answers: Record<string, { status: number; body?: unknown } | { status: number; body?: unknown }[]> = {}) {
  const calls: { method: string; path: string; body: unknown; contentType?: string }[] = [];
  const api = createApi(async (path, options) => {
    const method = options?.method ?? "GET";
    calls.push({ method, path, body: options?.body ?? options?.rawBody, contentType: options?.contentType });
    const key = `${method} ${path.replace("/api/v1", "").split("?")[0]}`;
    const listed = answers[key];
    const answer = (Array.isArray(listed) ? listed.shift() : listed) ?? { status: 200, body: {} };
    const text = answer.body === undefined ? "" : JSON.stringify(answer.body);
    return { status: answer.status, headers: [], text: () => text, json: () => JSON.parse(text), bytes: () => new Uint8Array() } as never;
  });
  return { api, calls, sent: () => calls.map((c) => `${c.method} ${c.path.split("?")[0].replace("/api/v1", "")}`) };
}

const fields = { text: " Coffee? ", shareLocation: true, mediaIds: [], hosting: false, group: false };

describe("creating a Now post", () => {
  it("with no sessions left, fails before asking the service to post", async () => {
    const s = service({ "GET /me/entitlements": { status: 200, body: { items: [{ key: "rightnow.posts", remaining: 0 }] } } });
    await expect(createRightNowApi({ api: s.api }).createRightNowPost(fields)).rejects.toMatchObject({ code: "NoFreeRightNowPostsError", message: "You've used all your sessions." });
    expect(s.sent()).toEqual(["GET /me/entitlements"]);
  });

  it("a discreet post whose second step fails stays created and hidden, and the error carries it", async () => {
    const s = service({
      "POST /rightnow/posts": { status: 201, body: { id: 9, status: "HIDDEN", expiresAt: 5 } },
      "PATCH /rightnow/posts/9": { status: 403, body: { code: "feature_unavailable", title: "no" } },
    });
    const error = await createRightNowApi({ api: s.api }).createRightNowPost(fields, { sharedFields: ["age"] }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(RightNowError);
    expect(error).toMatchObject({ code: "RightNowDiscreetSetupError", post: { id: 9 } });
    expect((error as Error).message).toMatch(/^Your post was created but kept hidden: anonymous posts/);
    expect(s.calls.find((c) => c.method === "POST")?.body).toMatchObject({ text: "Coffee?", hidden: true });
    expect(s.calls.find((c) => c.method === "PATCH")?.body).toEqual({ discreet: true, sharedFields: ["age"], hidden: false });
  });

  it.each([
    [{ code: "action_not_allowed" }, { post: { id: 1, status: "ACTIVE", expiresAt: Date.now() + 60_000 } }, "You already have a Now session running."],
    [{ code: "action_not_allowed" }, { post: null }, "Now needs your location. Allow location access and try again."],
    [{ code: "entitlement_limit", entitlement: "rightnow.maxActivePosts" }, {}, "Another of your sessions runs at that time."],
  ])("a refusal %j names its reason", async (problem, active, text) => {
    const s = service({ "POST /rightnow/posts": { status: 409, body: { ...problem, title: "x" } }, "GET /me/rightnow/post": { status: 200, body: active } });
    await expect(createRightNowApi({ api: s.api }).createRightNowPost(fields)).rejects.toThrow(text);
  });

  it("a start more than seven days ahead is refused without a call", async () => {
    const now = Date.UTC(2026, 5, 1);
    expect(startInRange(now - 30_000, now)).toBe(true);
    expect(startInRange(now - 61_000, now)).toBe(false);
    const s = service();
    await expect(createRightNowApi({ api: s.api }).createRightNowPost({ ...fields, startsAt: now + 8 * 86_400_000, durationHours: 2 }, null, now))
      .rejects.toThrow("Pick a start within the next 7 days.");
    expect(s.calls).toEqual([]);
  });
});

it("the feed sends the position first, but not in incognito mode", async () => {
  for (const incognito of [false, true]) {
    const s = service({ "GET /rightnow/posts": { status: 200, body: { items: [{ id: 1 }, { id: 1 }, { id: 2 }] } } });
    const feed = await createRightNowApi({ api: s.api, incognito: () => incognito }).getRightNowFeed({ geohash: "u33dc0cpnyhf" });
    expect(feed.items.map((p) => p.id)).toEqual([1, 2]);
    expect(s.sent()).toEqual(incognito ? ["GET /rightnow/posts"] : ["PUT /me/location", "GET /rightnow/posts"]);
  }
});

it("the feed query carries the filters, the sort, the spots and the one post to include", async () => {
  const s = service();
  await createRightNowApi({ api: s.api }).getRightNowFeed({ sort: "DISTANCE", filters: { ageMin: 25, hosting: true }, post: "41" });
  await createRightNowApi({ api: s.api }).getRightNowFeed({ sort: "STARTING_SOON" });
  const queries = s.calls.map((c) => Object.fromEntries(new URLSearchParams(c.path.split("?")[1] ?? "")));
  expect(queries).toEqual([{ ageMin: "25", hosting: "true", sort: "distance", spots: "true", post: "41" }, { spots: "true" }]);
});

it("checking in sends the anonymous choice; checking out and calling off an arrival send DELETE", async () => {
  const s = service({ "DELETE /me/cruising/check-in": { status: 204 }, "DELETE /me/cruising/arrival": { status: 204 } });
  const api = createRightNowApi({ api: s.api });
  await api.checkInAtCruisingSpot("3", "u33dc0cpnyhf", true);
  await api.checkOutOfCruisingSpot();
  await api.cancelCruisingArrival();
  expect(s.sent()).toEqual(["PUT /me/cruising/check-in", "DELETE /me/cruising/check-in", "DELETE /me/cruising/arrival"]);
  expect(s.calls[0].body).toEqual({ spotId: "3", geohash: "u33dc0cpnyhf", anonymous: true, note: null });
});

it("choosing the current vote again withdraws it; a spot problem names its reason", async () => {
  const s = service({ "PUT /cruising/spots/4/vote": [{ status: 200, body: { id: "4", myVote: "confirm" } }, { status: 200, body: { id: "4", myVote: null } }, { status: 400, body: { code: "bad", reason: "too_far_to_vote" } }] });
  const api = createRightNowApi({ api: s.api });
  const voted = await api.voteOnCruisingSpot({ id: "4", myVote: null }, "confirm", "u33d");
  await api.voteOnCruisingSpot({ id: "4", myVote: voted?.myVote ?? null }, "confirm", "u33d");
  expect(s.calls.map((c) => (c.body as { vote: unknown }).vote)).toEqual(["confirm", null]);
  await expect(api.voteOnCruisingSpot({ id: "4", myVote: null }, "reject", "u33d")).rejects.toThrow("You're too far away. You can only vote within 2000 m.");
});

it.each([
  ["no entry", [], 1],
  ["an entry without a limit", [{ key: "rightnow.maxUpcomingPosts" }], 1],
  ["a limit", [{ key: "rightnow.maxUpcomingPosts", limit: 3 }], 3],
  ["unlimited", [{ key: "rightnow.maxUpcomingPosts", unlimited: true }], null],
])("planned sessions allowed with %s", (_, items, expected) => {
  expect(upcomingLimit(items)).toBe(expected);
});

it("a spot photo without a type goes as JPEG, with the member's position", async () => {
  const s = service({ "POST /cruising/spots/4/photo": { status: 400, body: { code: "bad", reason: "photo_people" } } });
  await expect(createRightNowApi({ api: s.api }).uploadCruisingSpotPhoto("4", { body: new Uint8Array([1]) }, "u33dc0"))
    .rejects.toThrow("Please use a photo without people in it.");
  expect(s.calls[0]).toMatchObject({ path: "/api/v1/cruising/spots/4/photo?geohash=u33dc0", contentType: "image/jpeg" });
});
