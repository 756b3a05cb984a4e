import { describe, expect, it } from "vitest";
import { encodeGeohash } from "../../src/lib/geohash";
import { baseRoutes, checkedPages, type PageOptions, type PageUnderTest } from "./harness";

// What screens remember between visits: the Views layout and each Interest
// tab's scroll position, where the member was in the Now feed, how the media
// drawer looked last time, and the "upcoming" Now quick filter added once to
// stored lists.

const { open } = checkedPages();
const patient = { timeout: 30_000 };
const SHORT = { width: 1200, height: 500 };

type Fake = { __fake: { hold(c: string): void; release(c: string): void } };
const local = (t: PageUnderTest, key: string) => t.page.evaluate((k) => localStorage.getItem(k), key);
const session = (t: PageUnderTest, key: string) => t.page.evaluate((k) => sessionStorage.getItem(k), key);
const scrollTop = (t: PageUnderTest) => t.page.evaluate(() => document.querySelector(".frame-main")!.scrollTop);
/** The first entry below Interest's tabs: what the member sees at the top. */
const topEntry = (t: PageUnderTest) => t.page.evaluate(() => {
  const tabs = document.querySelector(".interest-tabs")!.getBoundingClientRect().bottom;
  return [...document.querySelectorAll(".interest-list li")].find((li) => li.getBoundingClientRect().bottom > tabs + 1)?.textContent ?? null;
});
const scrollTo = (t: PageUnderTest, top: number) => t.page.evaluate((y) => document.querySelector(".frame-main")!.scrollTo(0, y), top);

describe("Interest", () => {
  const person = (i: number) => ({ id: String(2000 + i), displayName: `Member ${i}` });
  const routes = {
    ...baseRoutes,
    "GET /me/taps": { status: 200, body: { items: Array.from({ length: 40 }, (_, i) => ({ profile: person(i), at: 1_700_000_000_000 - i * 60_000, type: 1, mutual: false })) } },
    "GET /me/views": { status: 200, body: { items: Array.from({ length: 30 }, (_, i) => ({ profile: person(i), viewedAt: 1_700_000_000_000 - i * 60_000, viewCount: 1 })), total: 30 } },
    "GET /me/views/summary": { status: 200, body: { viewers: 30, total: 30, lastViewedAt: null } },
  };
  const member = (storage: Record<string, string> = {}): PageOptions => ({ fake: { authState: "1001", routes }, storage, viewport: SHORT });
  const viewsList = (t: PageUnderTest) => t.page.getByRole("list", { name: "Interest" });

  it.each([
    [undefined, "grid"],
    ["list", "list"],
    ["grid", "grid"],
    ["tiles", "grid"],
  ])("a stored Views layout %s shows the %s", async (stored, shown) => {
    const t = await open("/interest", member({ "qv-interest-last-tab": "views", ...(stored ? { "qv-interest-views-layout": stored } : {}) }));
    await expect.poll(() => viewsList(t).getAttribute("data-layout"), patient).toBe(shown);
    expect(await t.page.getByRole("button", { name: shown === "grid" ? "Grid" : "List" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("lays the Views grid out in the member's column count on a narrow window", async () => {
    const t = await open("/interest", { ...member({ "qv-interest-last-tab": "views", app_preferences: JSON.stringify({ mobileViewsGridColumns: "3" }) }), viewport: { width: 600, height: 700 } });
    await expect.poll(() => viewsList(t).getAttribute("data-layout"), patient).toBe("grid");
    const columns = await viewsList(t).evaluate((ul) => getComputedStyle(ul).gridTemplateColumns.split(" ").length);
    expect(columns).toBe(3);
    await t.screenshot("interest-views-grid-narrow");
  });

  it("keeps the Views layout the member picks for the next visit", async () => {
    const t = await open("/interest", member());
    await t.page.getByRole("tab", { name: /Views/ }).click();
    await t.page.getByRole("button", { name: "List" }).click();
    expect(await local(t, "qv-interest-views-layout")).toBe("list");
    await t.page.reload();
    await expect.poll(() => viewsList(t).getAttribute("data-layout"), patient).toBe("list");
    await t.page.getByRole("button", { name: "Grid" }).click();
    expect(await local(t, "qv-interest-views-layout")).toBe("grid");
  });

  it("goes back to where each tab was scrolled, also after the page loads again", async () => {
    const t = await open("/interest", member());
    await t.page.getByText("Member 39").first().waitFor(patient);
    await scrollTo(t, 600);
    await expect.poll(() => session(t, "interest-scroll-taps")).toBe("600");
    const tapsTop = await topEntry(t);
    expect(tapsTop).toMatch(/Member \d+/);
    await t.page.getByRole("tab", { name: /Views/ }).click();
    await scrollTo(t, 250);
    await expect.poll(() => session(t, "interest-scroll-views")).toBe("250");
    const viewsTop = await topEntry(t);
    expect(viewsTop).toMatch(/Member \d+/);
    await t.page.getByRole("tab", { name: /Taps/ }).click();
    await expect.poll(() => scrollTop(t)).toBe(600);

    await t.page.reload();
    await t.page.getByText("Member 39").first().waitFor(patient);
    await expect.poll(() => topEntry(t)).toBe(tapsTop);
    // The views summary arriving above the list moves it down; the same entries stay in sight.
    await t.page.getByRole("tab", { name: /Views/ }).click();
    await expect.poll(() => topEntry(t)).toBe(viewsTop);
    // A tab never scrolled stays where the frame is.
    expect(await session(t, "interest-scroll-sent")).toBeNull();
  });
});

describe("the Now feed's place", () => {
  const BERLIN = { latitude: 52.52, longitude: 13.405 };
  const here = encodeGeohash(BERLIN.latitude, BERLIN.longitude);
  const elsewhere = encodeGeohash(48.137, 11.575);
  const NOW = Date.now();
  // Newest first, the oldest made a minute before the test started.
  const posts = (newest: number) => Array.from({ length: 40 }, (_, i) => ({
    id: 500 + i, profileId: String(3000 + i), displayName: `Poster ${i}`, status: "ACTIVE", text: "Around tonight",
    expiresAt: NOW + 3_600_000, createdAt: newest - i * 1_000,
  }));
  const member = (feed: unknown[], before?: string): PageOptions => ({
    geolocation: BERLIN, viewport: SHORT, before,
    fake: { authState: "1001", routes: { ...baseRoutes, "PUT /me/location": { status: 204 }, "GET /rightnow/posts": { status: 200, body: { items: feed } } } as never },
  });
  const savedAgo = (ms: number, geohash: string) =>
    `if (!sessionStorage.getItem("rightnow-scroll")) sessionStorage.setItem("rightnow-scroll", JSON.stringify({ top: 400, timestamp: Date.now() - ${ms}, geohash: "${geohash}" }));`;

  it("is kept with its time and location, and found again after the page loads again", async () => {
    const t = await open("/right-now", member(posts(NOW - 60_000)));
    await t.page.getByText("Poster 39").waitFor(patient);
    await scrollTo(t, 400);
    await expect.poll(async () => JSON.parse((await session(t, "rightnow-scroll")) ?? "{}")).toMatchObject({ top: 400, geohash: here });
    const { timestamp } = JSON.parse((await session(t, "rightnow-scroll"))!) as { timestamp: number };
    expect(Math.abs(Date.now() - timestamp)).toBeLessThan(60_000);
    await t.page.reload();
    await t.page.getByText("Poster 39").waitFor(patient);
    await expect.poll(() => scrollTop(t)).toBe(400);
  });

  // The newest post's age when the feed is loaded; negative ages lie after the saved place.
  it.each([
    ["saved 10 s ago, same place, no newer post: back where it was", savedAgo(10_000, here), 60_000, 400],
    ["saved 301 s ago: the top", savedAgo(301_000, here), 600_000, 0],
    ["saved for another place: the top", savedAgo(10_000, elsewhere), 60_000, 0],
    ["a post newer than the saved place: the top", savedAgo(10_000, here), 2_000, 0],
  ])("%s", async (_case, before, newestAge, top) => {
    const t = await open("/right-now", member(posts(Date.now() - newestAge), before));
    await t.page.getByText("Poster 39").waitFor(patient);
    // The restore happens as the list shows; a frame later the position stands.
    await t.page.evaluate(() => new Promise(requestAnimationFrame));
    expect(await scrollTop(t)).toBe(top);
  });
});

describe("the media drawer while it loads", () => {
  const image = (i: number) => ({ mediaId: `m${i}`, type: "image", state: "ready", url: `data:image/gif;base64,R0lGODlhAQABAAAAACw=`, thumbnailUrl: null });
  const page = (items: unknown[], storage: Record<string, string> = {}): PageOptions => ({
    sql: true, storage,
    fake: {
      authState: "1001",
      routes: {
        ...baseRoutes,
        "GET /conversations": { status: 200, body: { items: [{
          id: "1001:77", participants: [{ profileId: "1001", displayName: "Me" }, { profileId: "77", displayName: "Alex" }],
          lastActivityAt: 1_700_000_000_000, unreadCount: 0, lastMessage: null,
        }], total: 1, nextCursor: null } },
        "GET /conversations/1001%3A77/messages": { status: 200, body: { items: [], hasMore: false } },
        "GET /me/media": { status: 200, body: { items } },
        "GET /me/entitlements": { status: 200, body: { items: [] } },
      },
    },
  });
  const drawer = (t: PageUnderTest) => t.page.getByRole("region", { name: "Drawer" });
  /** Opens the conversation, then the drawer with the service's answers held. */
  async function openHeld(t: PageUnderTest): Promise<void> {
    await t.page.getByRole("link", { name: /Alex/ }).click();
    await t.page.getByRole("button", { name: "Drawer" }).waitFor(patient);
    await t.page.evaluate(() => (window as unknown as Fake).__fake.hold("request"));
    await t.page.getByRole("button", { name: "Drawer" }).click();
    await drawer(t).waitFor(patient);
  }
  const release = (t: PageUnderTest) => t.page.evaluate(() => (window as unknown as Fake).__fake.release("request"));
  const tileCounts = async (t: PageUnderTest) => JSON.parse((await local(t, "drawer-skeleton-tile-counts")) ?? "null") as Record<string, number> | null;

  it.each([
    ["never opened", {}, 6, false],
    ["three items last time", { "drawer-skeleton-tile-counts": JSON.stringify({ global: 3 }), "chat-drawer-known-empty": "0" }, 3, false],
    ["empty last time", { "drawer-skeleton-tile-counts": JSON.stringify({ global: 0 }), "chat-drawer-known-empty": "1" }, 0, true],
    ["an unreadable record", { "drawer-skeleton-tile-counts": "{oops" }, 6, false],
  ])("%s: the placeholder tiles and empty text it had, then the items", async (_case, storage, tiles, emptyText) => {
    const t = await open("/chat", page([image(1), image(2)], storage));
    await openHeld(t);
    expect(await drawer(t).locator(".drawer-skeleton").count()).toBe(tiles);
    expect(await drawer(t).getByText("Your drawer is empty.").isVisible()).toBe(emptyText);
    await release(t);
    await expect.poll(() => drawer(t).locator("[data-media-id]").count(), patient).toBe(2);
    expect(await drawer(t).locator(".drawer-skeleton").count()).toBe(0);
    expect(await drawer(t).getByText("Your drawer is empty.").count()).toBe(0);
    expect(await local(t, "chat-drawer-known-empty")).toBe("0");
    expect((await tileCounts(t))?.global).toBe(2);
  });

  it("notes an empty drawer, and keeps the counts of the newest 100 drawers", async () => {
    const older = Object.fromEntries(Array.from({ length: 100 }, (_, i) => [`drawer-${i}`, i + 1]));
    const t = await open("/chat", page([], { "drawer-skeleton-tile-counts": JSON.stringify(older) }));
    await t.page.getByRole("link", { name: /Alex/ }).click();
    await t.page.getByRole("button", { name: "Drawer" }).click();
    await drawer(t).getByText("Your drawer is empty.").waitFor(patient);
    await expect.poll(() => local(t, "chat-drawer-known-empty"), patient).toBe("1");
    const counts = (await tileCounts(t))!;
    expect(Object.keys(counts)).toHaveLength(100);
    expect(counts["drawer-0"]).toBeUndefined();
    expect(Object.entries(counts).at(-1)).toEqual(["global", 0]);
    expect(counts["drawer-1"]).toBe(2);
  });
});

describe("the upcoming Now quick filter", () => {
  it.each([
    ["a list stored before it", { app_preferences: JSON.stringify({ rightNowQuickFilters: ["hosting"], activeRightNowId: 9 }) }, ["hosting", "upcoming"]],
    ["a list that has it", { app_preferences: JSON.stringify({ rightNowQuickFilters: ["upcoming", "favorites"] }) }, ["upcoming", "favorites"]],
    ["a list the member took it out of", { app_preferences: JSON.stringify({ rightNowQuickFilters: ["hosting"] }), "rightnow-quick-filters-added-v2": "1" }, ["hosting"]],
    ["no stored preferences", {}, undefined],
  ])("%s", async (_case, storage, list) => {
    const t = await open("/", { storage });
    await expect.poll(() => local(t, "rightnow-quick-filters-added-v2"), patient).toBe("1");
    const stored = JSON.parse((await local(t, "app_preferences")) ?? "{}") as { rightNowQuickFilters?: string[]; activeRightNowId?: number };
    expect(stored.rightNowQuickFilters).toEqual(list);
    // Fields still waiting to move to the member's records stay in place.
    if ("app_preferences" in storage && JSON.parse(storage.app_preferences).activeRightNowId) expect(stored.activeRightNowId).toBe(9);
  });
});
