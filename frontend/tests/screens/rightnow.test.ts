import { encode } from "@msgpack/msgpack";
import { describe, expect, it } from "vitest";
import { baseRoutes, checkedPages, type PageOptions, type PageUnderTest } from "./harness";

// The Now screens in the page: a post's photo, editing the running post, the
// planned sessions, a cruising spot's photo, withdrawal and edit, asking an
// anonymous person there for a chat, checking in and out, an arrival called
// off, the automatic and anonymous check-in, and the feed's query.

const { open } = checkedPages();

// A 2 x 1 PNG, and the same picture as the program hands it back cleaned.
const PICKED = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP438AARAAMfgL/LyTkkgAAAABJRU5ErkJggg==", "base64");
const CLEANED = Uint8Array.from(PICKED);
const THUMB = `data:image/png;base64,${PICKED.toString("base64")}`;
const BERLIN = { latitude: 52.52, longitude: 13.405 };

const member = (routes: Record<string, unknown>, extra: Partial<PageOptions> = {}): PageOptions => ({
  geolocation: BERLIN,
  fake: {
    authState: "1001",
    routes: { ...baseRoutes, "PUT /me/location": { status: 204 }, "GET /rightnow/posts": { status: 200, body: { items: [] } }, ...routes } as never,
    answers: { sanitize_upload_media: Array.from(encode({ body: CLEANED, contentType: "image/png" })) },
  },
  ...extra,
});

interface Sent {
  method: string;
  path: string;
  query: URLSearchParams;
  bytes: number[];
  json: unknown;
}

async function sent(t: PageUnderTest, route: string): Promise<Sent[]> {
  const [method, path] = route.split(" ");
  return (await t.calls())
    .filter((c) => c.cmd === "request")
    .map((c) => c.args as { method: string; path: string; body?: number[] })
    .filter((a) => a.method === method && a.path.split("?")[0] === `/api/v1${path}`)
    .map((a) => {
      const bytes = a.body ?? [];
      let json: unknown;
      try {
        json = bytes.length ? JSON.parse(new TextDecoder().decode(new Uint8Array(bytes))) : undefined;
      } catch {
        json = undefined;
      }
      return { method: a.method, path: a.path, query: new URLSearchParams(a.path.split("?")[1] ?? ""), bytes, json };
    });
}

const pickPhoto = (t: PageUnderTest, label: string) =>
  t.page.getByLabel(label).setInputFiles({ name: "holiday.png", mimeType: "image/png", buffer: PICKED });

describe("a Now post's photo", () => {
  it("is cleaned, uploaded with the whole picture as crop and the centred square, and goes with the post", async () => {
    const t = await open("/right-now", member({
      "POST /media/rightnow": { status: 200, body: { mediaId: "m7", thumbnailUrl: THUMB } },
      "GET /me/entitlements": { status: 200, body: { items: [{ key: "rightnow.posts", remaining: 2 }] } },
      "GET /me/rightnow/post": { status: 200, body: { post: null } },
      "GET /me/rightnow/upcoming": { status: 200, body: { items: [] } },
      "POST /rightnow/posts": { status: 201, body: { id: 31, status: "ACTIVE", expiresAt: Date.now() + 3_600_000 } },
    }));
    await t.page.getByRole("tab", { name: "My session" }).click();
    await t.page.getByLabel("What are you up to?").fill("Coffee?");
    await pickPhoto(t, "Add a photo");
    await t.page.locator("img.now-photo[data-media-id='m7']").waitFor();

    const sanitised = (await t.calls()).filter((c) => c.cmd === "sanitize_upload_media");
    expect(sanitised).toHaveLength(1);
    const [upload] = await sent(t, "POST /media/rightnow");
    expect(upload.bytes).toEqual(Array.from(CLEANED));
    expect(Object.fromEntries(upload.query)).toEqual({
      cropTop: "0", cropBottom: "1", cropLeft: "0", cropRight: "2",
      thumbnailTop: "0", thumbnailBottom: "1", thumbnailLeft: "0", thumbnailRight: "1", rotate: "0", flipVertical: "false",
    });

    await t.page.getByRole("button", { name: "Start session" }).click();
    await expect.poll(async () => (await sent(t, "POST /rightnow/posts")).map((r) => r.json)).toEqual([
      { text: "Coffee?", shareLocation: true, mediaIds: ["m7"], hosting: false, group: false },
    ]);
  });

  it("shows in the feed", async () => {
    const t = await open("/right-now", member({
      "GET /rightnow/posts": { status: 200, body: { items: [{ id: 5, profileId: "77", displayName: "Sam", text: "Sun", status: "ACTIVE", expiresAt: Date.now() + 60_000, thumbnailUrl: THUMB }] } },
      "GET /me/rightnow/requests": { status: 200, body: { items: [] } },
    }));
    const photo = t.page.locator("li[data-post='5'] img.now-photo");
    await photo.waitFor();
    expect(await photo.getAttribute("src")).toBe(THUMB);
  });
});

describe("the running post", () => {
  const active = { id: 40, status: "ACTIVE", expiresAt: Date.now() + 3_600_000, text: "Coffee?", mediaIds: ["m1"], thumbnailUrl: THUMB, shareLocation: true, hosting: false, group: false };

  it("sends only what an edit changed, and says when the post has ended", async () => {
    const t = await open("/right-now", member({
      "GET /me/rightnow/post": { status: 200, body: { post: active } },
      "GET /me/rightnow/upcoming": { status: 200, body: { items: [] } },
      "PATCH /rightnow/posts/40": [{ status: 200, body: active }, { status: 409, body: { code: "action_not_allowed", title: "over" } }],
    }));
    await t.page.getByRole("tab", { name: "My session" }).click();
    await t.page.getByRole("button", { name: "Edit my session" }).click();
    await t.page.getByLabel("What are you up to?").fill("Tea instead?");
    await t.page.getByRole("button", { name: "Remove photo" }).click();
    await t.page.getByLabel("I can host").check();
    await t.page.getByRole("button", { name: "Save" }).click();
    await t.page.getByText("Your session was updated.").waitFor();
    expect((await sent(t, "PATCH /rightnow/posts/40")).map((r) => r.json)).toEqual([{ text: "Tea instead?", mediaIds: [], hosting: true }]);

    await t.page.getByRole("button", { name: "Edit my session" }).click();
    await t.page.getByLabel("What are you up to?").fill("Later then");
    await t.page.getByRole("button", { name: "Save" }).click();
    await t.page.getByText("Session expired").waitFor();
  });
});

describe("the Now refreshers", () => {
  it("keep the quota and the running post in the preferences away from the Now screens", async () => {
    const expiresAt = Date.now() + 3_600_000;
    const t = await open("/settings", member({
      "GET /me/entitlements": { status: 200, body: { items: [{ key: "rightnow.posts", remaining: 2 }] } },
      "GET /me/rightnow/post": { status: 200, body: { post: { id: 40, status: "HIDDEN", expiresAt } } },
    }, { sql: true }));
    await expect.poll(async () => JSON.parse((await t.page.evaluate(() => localStorage.getItem("app_preferences"))) ?? "{}").rightNowRemaining,
      { timeout: 30_000 }).toBe(2);
    // The running post goes to the member's own settings record.
    const storedRunning = async () => (await t.calls())
      .filter((c) => c.cmd.startsWith("plugin:sql|") && JSON.stringify(c.args).includes("rightNowPreferences"))
      .flatMap((c) => Object.values(c.args as Record<string, unknown>).flat())
      .filter((v): v is string => typeof v === "string" && v.startsWith("{"))
      .map((v) => JSON.parse(v));
    await expect.poll(storedRunning, { timeout: 30_000 })
      .toContainEqual({ activeRightNowId: 40, activeRightNowExpiresAt: expiresAt, activeRightNowHidden: true });
  });
});

describe("planned sessions", () => {
  it("are listed and cancelled; at the plan limit no further one can be planned", async () => {
    const startsAt = Date.now() + 86_400_000;
    const t = await open("/right-now", member({
      "GET /me/rightnow/post": { status: 200, body: { post: null } },
      "GET /me/rightnow/upcoming": { status: 200, body: { items: [{ id: 61, status: "ACTIVE", startsAt, durationHours: 2, expiresAt: startsAt + 7_200_000, text: "Brunch" }] } },
      "GET /me/entitlements": { status: 200, body: { items: [{ key: "rightnow.posts", remaining: 3 }] } },
      "POST /rightnow/posts/61/cancel": { status: 204 },
    }));
    await t.page.getByRole("tab", { name: "My session" }).click();
    const planned = t.page.locator("li[data-upcoming='61']");
    await planned.getByText("Brunch").waitFor();
    await planned.getByText("2 h").waitFor();

    // Without a limit from the service, one planned session is allowed.
    await t.page.getByLabel("Later").check();
    await t.page.getByText("You can plan up to 1 sessions ahead. Cancel one to plan another.").waitFor();
    await t.page.getByLabel("Starts at").fill("2030-01-01T10:00");
    expect(await t.page.getByRole("button", { name: "Start session" }).isDisabled()).toBe(true);

    await planned.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(async () => (await sent(t, "POST /rightnow/posts/61/cancel")).length).toBe(1);
  });
});

describe("a cruising spot", () => {
  const mine = { id: "1", name: "Old pier", description: null, category: "beach", lat: 52.52, lon: 13.405, status: "pending", mine: true, photoUrl: null, photoMine: false };
  const theirs = { id: "2", name: "Birch wood", description: "North side", category: "woods", lat: 52.521, lon: 13.406, status: "approved", mine: false, photoUrl: THUMB, photoMine: false };

  it("takes a cleaned photo from whoever is there, and is withdrawn or edited by whoever suggested it", async () => {
    const t = await open("/right-now", member({
      "GET /cruising/spots": { status: 200, body: { items: [mine, theirs] } },
      "POST /cruising/spots/1/photo": { status: 204 },
      "PUT /cruising/spots/2/photo/report": { status: 204 },
      "PATCH /cruising/spots/1": { status: 204 },
      "DELETE /cruising/spots/1": [{ status: 409, body: { code: "action_not_allowed", reason: "already_approved" } }, { status: 204 }],
    }));
    await t.page.getByRole("tab", { name: "Spots" }).click();
    const row = t.page.locator("li[data-spot='1']");
    await row.getByText("Old pier").waitFor();
    expect(await row.getByRole("button", { name: "It's real" }).count()).toBe(0);

    await pickPhoto(t, "Add a photo of Old pier");
    await expect.poll(async () => (await sent(t, "POST /cruising/spots/1/photo")).length).toBe(1);
    const [photo] = await sent(t, "POST /cruising/spots/1/photo");
    expect(photo.bytes).toEqual(Array.from(CLEANED));
    expect(photo.query.get("geohash")).toMatch(/^u33d/);

    await t.page.locator("li[data-spot='2']").getByRole("button", { name: "Report photo" }).click();
    await t.page.getByText("Thanks, we'll look at this photo.").waitFor();
    expect((await sent(t, "PUT /cruising/spots/2/photo/report")).map((r) => r.json)).toEqual([{}]);

    await row.getByRole("button", { name: "Edit spot" }).click();
    await row.getByLabel("Spot name").fill(" Old pier, south end ");
    await row.getByLabel("Description").fill("By the boats");
    await row.getByRole("button", { name: "Save" }).click();
    await expect.poll(async () => (await sent(t, "PATCH /cruising/spots/1")).map((r) => r.json)).toEqual([
      { name: "Old pier, south end", description: "By the boats", geohash: expect.stringMatching(/^u33d/) },
    ]);

    await row.getByRole("button", { name: "Withdraw suggestion" }).click();
    await t.page.getByText("Approved spots can't be withdrawn.").waitFor();
    await row.getByRole("button", { name: "Withdraw suggestion" }).click();
    await t.page.getByText("Your suggestion was withdrawn.").waitFor();
  });
  it("asks an anonymous person there for a chat, with the reason texts when that fails", async () => {
    const present = [
      { handle: "h1", me: false, revealed: null },
      { handle: "h2", me: true, revealed: null },
      { handle: "h3", me: false, revealed: { profileId: "7", displayName: "Jonas", age: 31 } },
    ];
    const t = await open("/right-now", member({
      "GET /cruising/spots": { status: 200, body: { items: [{ ...theirs, present }] } },
      "POST /cruising/spots/2/requests": [
        { status: 409, body: { code: "conflict", reason: "already_requested" } },
        { status: 404, body: { code: "not_found", reason: "person_not_found" } },
        { status: 204 },
      ],
    }));
    await t.page.getByRole("tab", { name: "Spots" }).click();
    const people = t.page.locator("li[data-spot='2']").getByRole("list", { name: "People here" });
    await people.getByText("Jonas, 31").waitFor();
    const ask = people.getByRole("button", { name: "Ask for a chat" });
    expect(await ask.count()).toBe(1);
    for (const text of ["You already asked this person.", "This person isn't there any more.", "Chat request sent."]) {
      await ask.click();
      await t.page.getByText(text).waitFor();
    }
    expect((await sent(t, "POST /cruising/spots/2/requests")).map((r) => r.json)).toEqual(Array(3).fill({ handle: "h1" }));
  });

  it("sends the automatic check-in, and shows the service's value again after a failure", async () => {
    const t = await open("/right-now", member({
      "GET /cruising/spots": { status: 200, body: { items: [theirs] } },
      "GET /me/settings": { status: 200, body: { cruising: { autoCheckIn: false } } },
      "PATCH /me/settings": [{ status: 500, body: { code: "internal" } }, { status: 200, body: { cruising: { autoCheckIn: true } } }],
    }));
    await t.page.getByRole("tab", { name: "Spots" }).click();
    const box = t.page.getByRole("checkbox", { name: "Check me in automatically when I'm at a spot" });
    await expect.poll(() => box.isEnabled()).toBe(true);
    expect(await box.isChecked()).toBe(false);
    await box.click();
    await t.page.getByText("That didn't work. Please try again.").waitFor();
    await expect.poll(() => box.isChecked()).toBe(false);
    await box.click();
    await expect.poll(async () => (await sent(t, "PATCH /me/settings")).map((r) => r.json)).toEqual([
      { cruising: { autoCheckIn: true } }, { cruising: { autoCheckIn: true } },
    ]);
  });

  it("checks in with the anonymous choice, shows the member as checked in, and checks out", async () => {
    const here = { ...theirs, present: [{ handle: "h2", me: true, revealed: null }] };
    const t = await open("/right-now", member({
      "GET /cruising/spots": { status: 200, body: { items: [theirs] } },
      "PUT /me/cruising/check-in": { status: 200, body: { checkIn: { spotId: "2" } } },
      "DELETE /me/cruising/check-in": { status: 204 },
    }, { storage: { "qv-cruising-anonymous": "1" } }));
    await t.page.getByRole("tab", { name: "Spots" }).click();
    const row = t.page.locator("li[data-spot='2']");
    expect(await t.page.getByRole("checkbox", { name: "Check in anonymously" }).isChecked()).toBe(true);
    await t.setRoutes({ "GET /cruising/spots": { status: 200, body: { items: [here] } } });
    await row.getByRole("button", { name: "Check in" }).click();
    await row.getByText("You're checked in here").waitFor();
    expect((await sent(t, "PUT /me/cruising/check-in")).map((r) => r.json)).toEqual([
      { spotId: "2", geohash: expect.stringMatching(/^u33d/), anonymous: true, note: null },
    ]);
    expect(await row.getByRole("button", { name: "Check in" }).count()).toBe(0);
    expect(await row.getByRole("button", { name: "On my way" }).count()).toBe(0);

    await t.setRoutes({ "GET /cruising/spots": { status: 200, body: { items: [theirs] } } });
    await row.getByRole("button", { name: "Check out" }).click();
    await row.getByRole("button", { name: "Check in" }).waitFor();
    expect((await sent(t, "DELETE /me/cruising/check-in")).length).toBe(1);
  });

  it("announces an arrival and calls it off", async () => {
    const t = await open("/right-now", member({
      "GET /cruising/spots": { status: 200, body: { items: [theirs] } },
      "PUT /me/cruising/arrival": { status: 200, body: { arrival: { spotId: "2", minutes: 30 } } },
      "DELETE /me/cruising/arrival": [{ status: 500, body: { code: "internal" } }, { status: 204 }],
    }));
    await t.page.getByRole("tab", { name: "Spots" }).click();
    const row = t.page.locator("li[data-spot='2']");
    await row.getByLabel("Arriving in").selectOption("30");
    await row.getByRole("button", { name: "On my way" }).click();
    await row.getByText("You're on your way (30 min)").waitFor();
    expect((await sent(t, "PUT /me/cruising/arrival")).map((r) => r.json)).toEqual([{ spotId: "2", minutes: 30, anonymous: false, note: null }]);

    const cancel = row.getByRole("button", { name: "Cancel arrival" });
    await cancel.click();
    await t.page.getByText("That didn't work. Please try again.").waitFor();
    expect(await row.getByText("You're on your way (30 min)").count()).toBe(1);
    await cancel.click();
    await row.getByRole("button", { name: "On my way" }).waitFor();
    expect((await sent(t, "DELETE /me/cruising/arrival")).length).toBe(2);
  });
});

describe("the Now feed", () => {
  it("asks with the stored filters, the spots and the post to include", async () => {
    const t = await open("/right-now?post=41", member({}, { storage: { "kestrel:right-now-filters": JSON.stringify({ ageMin: 25, ageMax: "40", hosting: true, favorites: false }) } }));
    await expect.poll(async () => (await sent(t, "GET /rightnow/posts")).length).toBeGreaterThan(0);
    const [feed] = await sent(t, "GET /rightnow/posts");
    expect(Object.fromEntries(feed.query)).toEqual({ ageMin: "25", ageMax: "40", hosting: "true", spots: "true", post: "41" });
  });
});
