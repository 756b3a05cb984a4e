import { describe, expect, it } from "vitest";
import { baseRoutes, checkedPages, type PageOptions, type PageUnderTest } from "./harness";

const { open } = checkedPages();

const ALEX = "9007199254740993101";
const alex = { profileId: ALEX, displayName: "Alex", age: 30, about: "Architect by day." };

function member(routes: Record<string, unknown>, storage: Record<string, string> = {}): PageOptions {
  return { fake: { authState: "1001", routes: { ...baseRoutes, ...routes } as never }, storage };
}

const fact = (t: PageUnderTest, name: string) => t.page.locator(`dd[data-fact='${name}']`);

describe("profile facts", () => {
  it("shows height and weight in the member's units, from the card or its attributes", async () => {
    const t = await open(`/profile/${ALEX}`, member(
      { [`GET /profiles/${ALEX}`]: { status: 200, body: { ...alex, heightCm: 182.88, attributes: { weightGrams: 80_000 } } } },
      { app_preferences: JSON.stringify({ unitsPreset: "american" }) },
    ));
    await expect.poll(() => fact(t, "height").textContent()).toBe("6 ft 0 in");
    expect(await fact(t, "weight").textContent()).toBe("176 lb");

    await t.page.evaluate(() => localStorage.setItem("app_preferences", JSON.stringify({ unitsPreset: "uk" })));
    await t.page.reload();
    await expect.poll(() => fact(t, "height").textContent()).toBe("6 ft 0 in");
    expect(await fact(t, "weight").textContent()).toBe("80 kg");
  });

  it("says \"Not set\" for measures the profile does not give", async () => {
    const t = await open(`/profile/${ALEX}`, member({ [`GET /profiles/${ALEX}`]: { status: 200, body: alex } }));
    await expect.poll(() => fact(t, "height").textContent()).toBe("Not set");
    expect(await fact(t, "weight").textContent()).toBe("Not set");
  });
});

async function requests(t: PageUnderTest, method: string, path: string) {
  return (await t.calls())
    .filter((c) => c.cmd === "request")
    .map((c) => c.args as { method: string; path: string })
    .filter((a) => a.method === method && a.path === `/api/v1${path}`);
}

const profileRoutes = { [`GET /profiles/${ALEX}`]: { status: 200, body: alex } };
const nobody = { partner: null, outgoing: null };

describe("profile network", () => {
  it("\"I know them personally\" is taken back when refused, and the reputation is read again after each change", async () => {
    const t = await open(`/profile/${ALEX}`, member({
      ...profileRoutes,
      [`GET /profiles/${ALEX}/reputation`]: [
        { status: 200, body: { knownByMe: false, knownByCount: 2 } },
        { status: 200, body: { knownByMe: false, knownByCount: 2 } },
        { status: 200, body: { knownByMe: true, knownByCount: 3 } },
      ],
      [`PUT /profiles/${ALEX}/known`]: [{ status: 500, body: { code: "internal", title: "down" } }, { status: 204 }],
      [`GET /profiles/${ALEX}/links`]: { status: 200, body: { status: "none", items: [] } },
      [`GET /profiles/${ALEX}/partner`]: { status: 200, body: nobody },
    }));
    const known = t.page.getByRole("button", { name: "I know them personally" });
    await expect.poll(() => fact(t, "known-by").textContent()).toBe("2");
    await known.click();
    await t.page.getByText("Couldn't save “personally known”").waitFor();
    await expect.poll(() => known.getAttribute("aria-pressed")).toBe("false");
    await known.click();
    await expect.poll(() => fact(t, "known-by").textContent()).toBe("3");
    expect(await known.getAttribute("aria-pressed")).toBe("true");
    expect(await requests(t, "PUT", `/profiles/${ALEX}/known`)).toHaveLength(2);
    expect(await requests(t, "GET", `/profiles/${ALEX}/reputation`)).toHaveLength(3);
  });

  it("accepts and ends a friendship, lists the profile's friends, and asks to be partners", async () => {
    const BLAKE = "55";
    const t = await open(`/profile/${ALEX}`, member({
      ...profileRoutes,
      [`GET /profiles/${ALEX}/reputation`]: { status: 200, body: { knownByMe: false, knownByCount: 0 } },
      [`GET /profiles/${ALEX}/links`]: [
        { status: 200, body: { status: "pending_incoming", items: [{ profileId: BLAKE, displayName: "Blake" }] } },
        { status: 200, body: { status: "accepted", items: [{ profileId: BLAKE, displayName: "Blake" }] } },
        { status: 200, body: { status: "none", items: [] } },
      ],
      [`PUT /profiles/${ALEX}/link`]: { status: 200, body: { status: "accepted" } },
      [`DELETE /profiles/${ALEX}/link`]: { status: 204 },
      [`GET /profiles/${ALEX}/partner`]: [{ status: 200, body: nobody }, { status: 200, body: { partner: null, outgoing: { profileId: ALEX, displayName: "Alex" } } }],
      [`PUT /profiles/${ALEX}/partner`]: { status: 200, body: { status: "pending_outgoing" } },
    }));
    await expect.poll(() => fact(t, "friendship").textContent()).toBe("Wants to be your friend");
    expect(await t.page.locator(`li[data-profile='${BLAKE}']`).getByRole("link", { name: "Blake" }).getAttribute("href")).toBe(`/profile/${BLAKE}`);
    await t.page.getByRole("button", { name: "Accept" }).click();
    await expect.poll(() => fact(t, "friendship").textContent()).toBe("You are friends");
    await t.page.getByRole("button", { name: "Remove friend" }).click();
    await expect.poll(() => fact(t, "friendship").textContent()).toBe("Not friends");
    expect(await requests(t, "DELETE", `/profiles/${ALEX}/link`)).toHaveLength(1);

    expect(await fact(t, "partner").textContent()).toBe("None");
    await t.page.getByRole("button", { name: "Ask to be partners" }).click();
    await t.page.getByRole("button", { name: "Withdraw request" }).waitFor();
    expect(await requests(t, "PUT", `/profiles/${ALEX}/partner`)).toHaveLength(1);
  });
});

describe("profile insights", () => {
  it("lists the figures a profile shows, nothing for one that shows none, and a failure once without retrying", async () => {
    const t = await open(`/profile/${ALEX}`, member({
      ...profileRoutes,
      [`GET /profiles/${ALEX}/insights`]: { status: 200, body: { replyRate: 80, medianReplyMinutes: 12 } },
      "GET /profiles/56": { status: 200, body: { ...alex, profileId: "56", displayName: "Blake" } },
      "GET /profiles/56/insights": { status: 404, body: { code: "not_found", title: "none" } },
      "GET /profiles/57": { status: 200, body: { ...alex, profileId: "57", displayName: "Casey" } },
      "GET /profiles/57/insights": { status: 503, body: { code: "unavailable", title: "down" } },
    }));
    const insights = t.page.getByRole("region", { name: "Insights" });
    await expect.poll(() => insights.locator("dt, dd").allTextContents()).toEqual(["Reply Rate", "80", "Median Reply Minutes", "12"]);

    await t.page.goto(`${new URL(t.page.url()).origin}/profile/56`);
    await t.page.getByRole("heading", { name: "Blake" }).waitFor();
    await expect.poll(async () => (await requests(t, "GET", "/profiles/56/insights")).length).toBe(1);
    expect(await insights.count()).toBe(0);

    await t.page.goto(`${new URL(t.page.url()).origin}/profile/57`);
    await insights.getByText("That didn't work. Please try again.").waitFor();
    expect(await requests(t, "GET", "/profiles/57/insights")).toHaveLength(1);
  });
});

describe("own connections", () => {
  it("the profile editor lists the partner request and the links; accepting and withdrawing read them again", async () => {
    const t = await open("/settings", member({
      "GET /me/profile": { status: 200, body: { displayName: "Pat" } },
      "GET /me/links": [
        { status: 200, body: { items: [{ profileId: "55", displayName: "Blake", status: "pending_incoming" }, { profileId: "56", displayName: "Casey", status: "accepted" }] } },
        { status: 200, body: { items: [{ profileId: "55", displayName: "Blake", status: "accepted" }, { profileId: "56", displayName: "Casey", status: "accepted" }] } },
      ],
      "PUT /profiles/55/link": { status: 200, body: { status: "accepted" } },
      "GET /me/partner": [{ status: 200, body: { partner: null, outgoing: { profileId: "57", displayName: "Devon" } } }, { status: 200, body: { partner: null, outgoing: null } }],
      "DELETE /profiles/57/partner": { status: 204 },
    }));
    await t.page.getByRole("link", { name: "Edit Profile", exact: true }).click();
    const section = t.page.getByRole("region", { name: "Connections" });
    const row = (id: string) => section.locator(`li[data-profile='${id}']`);
    await row("55").getByText("Wants to be your friend").waitFor();
    expect(await row("56").textContent()).toContain("You are friends");
    expect(await row("57").textContent()).toContain("Partner request sent");

    await row("55").getByRole("button", { name: "Accept" }).click();
    await row("55").getByText("You are friends").waitFor();
    expect(await requests(t, "PUT", "/profiles/55/link")).toHaveLength(1);

    const profileReads = (await requests(t, "GET", "/me/profile")).length;
    await row("57").getByRole("button", { name: "Withdraw request" }).click();
    await section.getByRole("list", { name: "Partner" }).getByText("None").waitFor();
    expect(await requests(t, "DELETE", "/profiles/57/partner")).toHaveLength(1);
    // The own profile names the partner, so it is read again too.
    await expect.poll(async () => (await requests(t, "GET", "/me/profile")).length).toBeGreaterThan(profileReads);
  });
});
