import { describe, expect, it } from "vitest";
import { baseRoutes, checkedPages, type PageUnderTest } from "./harness";
import type { FakeRoute } from "../../src/testing/fakeNative";

const pages = checkedPages();
const { open } = pages;

const settings = { privacy: { showExplicitMedia: false, hideFromExplore: false }, chat: { photoRequirement: "off" }, map: { showOnMap: true } };
const routes = { ...baseRoutes, "GET /me/settings": { status: 200, body: settings }, "GET /me": { status: 200, body: { email: "pat@example.test" } } };
const member = (extra: Record<string, unknown> = {}) => ({ fake: { authState: "1001", routes: { ...routes, ...extra } } });

async function requests(t: PageUnderTest, route: string) {
  const [method, path] = route.split(" ");
  return (await t.calls())
    .filter((c) => c.cmd === "request")
    .map((c) => c.args as { method: string; path: string; body?: number[] })
    .filter((a) => a.method === method && a.path.split("?")[0] === `/api/v1${path}`)
    .map((a) => ({ ...a, body: a.body ? JSON.parse(new TextDecoder().decode(new Uint8Array(a.body))) : undefined }));
}

describe("incognito mode", () => {
  it("keeps the member's place out of the feature flag request", async () => {
    const geohash = "u33dc0cppjs7";
    const t = await open("/settings/privacy", {
      sql: true,
      // The member's place, known when the flags are fetched at start.
      before: `localStorage.setItem("app_preferences", JSON.stringify({ geohash: "${geohash}" }));`,
      ...member({
        "GET /flags": { status: 200, body: { items: [] } },
        "PATCH /me/settings": { status: 200, body: { ...settings, privacy: { ...settings.privacy, incognito: true } } },
      }),
    });
    const flagQueries = async () => (await requests(t, "GET /flags")).map((r) => new URLSearchParams(r.path.split("?")[1] ?? "").get("geohash"));
    // The flags wait for the member's database to open, which takes a while the first time.
    await expect.poll(flagQueries, { timeout: 20_000 }).toEqual([geohash]);

    await t.page.getByRole("switch", { name: "Incognito mode" }).check();
    await expect.poll(async () => (await requests(t, "PATCH /me/settings")).map((r) => r.body), { timeout: 10_000 }).toContainEqual({ privacy: { incognito: true } });
    await t.page.reload();
    await expect.poll(flagQueries, { timeout: 20_000 }).toEqual([null]);
  }, 60_000);
});

describe("settings sections", () => {
  it("sends only the changed section, and takes back a change the service refuses", async () => {
    const t = await open("/settings/privacy", member({
      "PATCH /me/settings": [
        { status: 200, body: { ...settings, privacy: { ...settings.privacy, hideFromExplore: true } } },
        { status: 403, body: { code: "feature_unavailable", title: "no" } },
      ],
    }));
    await t.page.getByRole("switch", { name: "Hide me from Explore" }).check();
    await expect.poll(async () => (await requests(t, "PATCH /me/settings")).map((r) => r.body)).toContainEqual({ privacy: { hideFromExplore: true } });

    const who = t.page.getByRole("combobox", { name: "Who can message me first" });
    await who.selectOption("face");
    await t.page.getByText("This setting isn't available for your account.").waitFor();
    await expect.poll(() => who.inputValue()).toBe("off");
  });

  it("the privacy consents: giving one sends it, a refused withdrawal keeps it given", async () => {
    const t = await open("/settings/privacy", member({
      "GET /me/legal": { status: 200, body: { consents: ["MAP_VISIBILITY"] } },
      "PUT /me/legal": { status: 200, body: { consents: ["MAP_VISIBILITY", "PROFILE_HEALTH_DETAILS"] } },
      "DELETE /me/legal/map-visibility": { status: 500, body: { code: "internal", title: "down" } },
    }));
    const health = t.page.getByRole("switch", { name: "Health details on my profile" });
    const map = t.page.getByRole("switch", { name: "Map visibility" });
    await expect.poll(() => map.isChecked()).toBe(true);
    await health.check();
    expect((await requests(t, "PUT /me/legal")).map((r) => r.body)).toEqual([{ consents: ["PROFILE_HEALTH_DETAILS"] }]);
    await map.click();
    await t.page.getByText("Failed to accept legal agreements").waitFor();
    expect(await map.isChecked()).toBe(true);
    expect(await requests(t, "DELETE /me/legal/map-visibility")).toHaveLength(1);
  });

  it("refuses a two-character issue title without sending; a report names the contact's platform", async () => {
    const t = await open("/settings/report-issue", member({ "POST /issues": { status: 201, body: { id: 7 } } }));
    await t.page.getByLabel("Title").fill("ab");
    await t.page.getByLabel("Description").fill("The map never loads here.");
    expect(await t.page.getByRole("button", { name: "Send report" }).isDisabled()).toBe(true);
    await t.page.getByLabel("Title").fill("Map");
    await t.page.getByLabel("Contact (optional)").fill("x");
    await t.page.getByRole("button", { name: "Send report" }).click();
    await t.page.getByText("Your report #7 was sent.").waitFor();
    const [sent] = await requests(t, "POST /issues");
    expect(sent.body).toMatchObject({ kind: "BUG", title: "Map", description: "The map never loads here.", contact: "[Email] x", appVersion: expect.any(String) });
  });

  it("changes the e-mail address with the password, then the code", async () => {
    const t = await open("/settings/account", member({
      "POST /me/email/change": [{ status: 401, body: { code: "invalid_credentials", title: "no" } }, { status: 204 }],
      "PUT /me/email": { status: 200, body: { email: "new@example.test" } },
      "GET /me/data-export": { status: 200, body: { state: "none" } },
    }));
    await t.page.getByTestId("account-email").getByText("pat@example.test").waitFor();
    await t.page.getByRole("button", { name: "Change e-mail address" }).click();
    await t.page.getByLabel("New e-mail address").fill("new@example.test");
    await t.page.getByLabel("Current password").fill("wrong");
    await t.page.getByRole("button", { name: "Send code" }).click();
    await t.page.getByText("The password is wrong.").waitFor();
    await t.page.getByLabel("Current password").fill("secret");
    await t.page.getByRole("button", { name: "Send code" }).click();
    await t.page.getByLabel("Code").fill(" 123456 ");
    await t.page.getByRole("button", { name: "Confirm" }).click();
    await t.page.getByText("Your e-mail address is now new@example.test.").waitFor();
    await t.page.getByTestId("account-email").getByText("new@example.test").waitFor();
    expect((await requests(t, "POST /me/email/change")).map((r) => r.body)).toEqual([
      { email: "new@example.test", password: "wrong" }, { email: "new@example.test", password: "secret" },
    ]);
    expect((await requests(t, "PUT /me/email")).map((r) => r.body)).toEqual([{ code: "123456" }]);
    expect((await t.calls()).find((c) => c.cmd === "set_session_email")?.args).toEqual({ email: "new@example.test" });
  });

  it("invites: listed with what is left, made until none are left, and an invite already gone counts as withdrawn", async () => {
    const t = await open("/settings/account", member({
      "GET /me": { status: 200, body: { email: "pat@example.test", features: ["user-invites"] } },
      "GET /me/data-export": { status: 200, body: { state: "none" } },
      "GET /me/invites": { status: 200, body: { items: [{ code: "OPEN1", createdAt: null, usedAt: null }, { code: "USED1", createdAt: null, usedAt: 1 }], remaining: 1 } },
      "POST /me/invites": [{ status: 201, body: { code: "NEW01" } }, { status: 403, body: { code: "entitlement_limit", title: "none left" } }],
      "DELETE /me/invites/OPEN1": { status: 404, body: { code: "not_found", title: "gone" } },
    }));
    await t.page.getByText("1 invite left").waitFor();
    expect(await t.page.locator("[data-invite='USED1']").getByRole("button", { name: "Withdraw" }).count()).toBe(0);
    const create = t.page.getByRole("button", { name: "Create an invite" });
    await create.click();
    await t.page.getByText("Your invite code: NEW01").waitFor();
    await create.click();
    await t.page.getByText("You've used all your invites.").waitFor();
    await t.page.locator("[data-invite='OPEN1']").getByRole("button", { name: "Withdraw" }).click();
    await expect.poll(async () => (await requests(t, "DELETE /me/invites/OPEN1")).length).toBe(1);
    await expect.poll(() => t.page.getByText("You've used all your invites.").count()).toBe(0);
    expect(await t.page.getByRole("alert").count()).toBe(0);
  });

  it("every section of the index opens a screen of its own", async () => {
    const t = await open("/settings", member());
    for (const name of ["Account", "Privacy", "Notifications", "Media", "Insights", "Sexual Health", "Optional Features", "Behavior", "Automation", "Report an Issue", "Issues"]) {
      await t.page.getByRole("link", { name, exact: true }).click();
      await t.page.getByRole("heading", { name, exact: true }).waitFor();
      expect(await t.page.getByText("Nothing to set here yet.").count(), name).toBe(0);
      await t.page.goBack();
    }
  });
});

describe("notification settings", () => {
  const ALL_ON = { messages: true, taps: true, foreground: true, messagePreview: true, viewedProfile: true, blocked: true };
  const withPush = (push: Record<string, unknown>, extra: Record<string, unknown> = {}) => member({ "GET /me/settings": { status: 200, body: { ...settings, push } }, ...extra });
  const moved = { notif_prefs_moved_to_server: "true" };
  const stored = (t: PageUnderTest, key: string) => t.page.evaluate((k) => localStorage.getItem(k), key);
  const toggle = (t: PageUnderTest, name: string) => t.page.getByRole("switch", { name, exact: true });
  const setRoute = (t: PageUnderTest, key: string, route: FakeRoute) => t.setRoutes({ [key]: route });

  it("a switch counts at once and sends only itself; a refused one goes back with the text", async () => {
    const t = await open("/settings/notifications", {
      ...withPush(ALL_ON, { "PATCH /me/settings": [{ status: 200, body: { ...settings, push: { ...ALL_ON, messagePreview: false } } }, { status: 500, body: { code: "internal", title: "down" } }] }),
      storage: moved,
    });
    await toggle(t, "Show message previews").uncheck();
    expect(JSON.parse((await stored(t, "notif_push_kinds"))!)).toMatchObject({ messagePreview: false });
    await expect.poll(async () => (await requests(t, "PATCH /me/settings")).map((r) => r.body)).toEqual([{ push: { messagePreview: false } }]);

    await toggle(t, "Message notifications").click();
    await t.page.getByText("Couldn't save notification setting.").waitFor();
    await expect.poll(() => toggle(t, "Message notifications").isChecked()).toBe(true);
    expect(await stored(t, "notif_chat_enabled")).toBe("true");
    expect((await requests(t, "PATCH /me/settings")).map((r) => r.body)).toEqual([{ push: { messagePreview: false } }, { push: { messages: false } }]);
  });

  it("a failed load says so over the device's own switches, and loads again on request", async () => {
    const t = await open("/settings/notifications", {
      ...member({ "GET /me/settings": { status: 503, body: { code: "unavailable", title: "down" } } }),
      storage: { ...moved, notif_taps_enabled: "false" },
    });
    await t.page.getByText("Couldn't load notification settings.").waitFor();
    expect(await toggle(t, "Taps").isChecked()).toBe(false);
    await setRoute(t, "GET /me/settings", { status: 200, body: { push: { ...ALL_ON, viewedProfile: false } } });
    await t.page.getByRole("button", { name: "Try again" }).click();
    await expect.poll(() => toggle(t, "Taps").isChecked()).toBe(true);
    expect(await toggle(t, "Profile views").isChecked()).toBe(false);
    expect(await t.page.getByText("Couldn't load notification settings.").count()).toBe(0);
  });

  it("after sign-in, choices kept only on this device are sent once and marked moved", async () => {
    const t = await open("/", { ...withPush(ALL_ON, { "PATCH /me/settings": { status: 200, body: { push: { ...ALL_ON, messages: false } } } }), storage: { notif_chat_enabled: "false" } });
    await expect.poll(() => stored(t, "notif_prefs_moved_to_server")).toBe("true");
    expect((await requests(t, "PATCH /me/settings")).map((r) => r.body)).toEqual([{ push: { messages: false } }]);
    expect(await stored(t, "notif_chat_enabled")).toBe("false");
  });

  it("without permission says so, and asks the desktop on request", async () => {
    const t = await open("/settings/notifications", {
      ...withPush(ALL_ON),
      fake: { ...withPush(ALL_ON).fake, answers: { "plugin:notification|is_permission_granted": false, "plugin:notification|request_permission": "granted" } },
      storage: moved,
      before: "window.Notification = Object.assign(function () {}, { permission: 'default', requestPermission: async () => 'default' });",
    });
    await t.page.getByText(/^Not allowed\./).waitFor();
    await t.page.getByRole("button", { name: "Allow Notifications" }).click();
    await t.page.getByText(/^Allowed\./).waitFor();
    expect((await t.calls()).filter((c) => c.cmd === "plugin:notification|request_permission")).toHaveLength(1);
  });
});

describe("grid ads", () => {
  const withAds = (slot: { status: number; body?: unknown }) =>
    member({ "GET /me": { status: 200, body: { features: ["grid-ads"] } }, "GET /ads/slot": slot, "GET /profiles/nearby": { status: 200, body: { items: [] } } });

  it("a failing slot shows nothing and asks no consent", async () => {
    const t = await open("/", withAds({ status: 500, body: { code: "internal", title: "down" } }));
    await expect.poll(async () => (await requests(t, "GET /ads/slot")).length).toBeGreaterThan(0);
    await t.page.waitForTimeout(300);
    expect(await t.page.getByRole("complementary", { name: "Ad" }).count()).toBe(0);
    expect(await t.page.getByRole("dialog", { name: "Personalised ads" }).count()).toBe(0);
  });

  it("a network ad from outside the media origin is not framed", async () => {
    const t = await open("/", withAds({ status: 200, body: { ad: { id: "n1", kind: "network", frameUrl: "https://ads.elsewhere.test/x.html" }, askConsent: false } }));
    await expect.poll(async () => (await requests(t, "GET /ads/slot")).length).toBeGreaterThan(0);
    await t.page.waitForTimeout(300);
    expect(await t.page.locator("iframe").count()).toBe(0);
  });

  it("an image ad counts its impression once and opens only web links", async () => {
    const t = await open("/", withAds({ status: 200, body: { ad: { id: "i1", kind: "image", title: "Sale", body: "Today only", linkUrl: "https://shop.test/offer" }, askConsent: true } }));
    const ad = t.page.getByRole("complementary", { name: "Ad" });
    await ad.getByText("Sale").waitFor();
    await t.page.getByRole("dialog", { name: "Personalised ads" }).waitFor();
    await ad.getByRole("button", { name: /Sale/ }).click();
    await expect.poll(async () => (await requests(t, "POST /ads/i1/events")).map((r) => r.body)).toEqual([{ type: "impression" }, { type: "click" }]);
    await expect.poll(async () => (await t.calls()).find((c) => c.cmd === "plugin:opener|open_url")?.args).toEqual({ url: "https://shop.test/offer" });
  });
});
