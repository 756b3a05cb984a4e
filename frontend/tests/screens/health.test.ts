import { describe, expect, it } from "vitest";
import { baseRoutes, checkedPages, type PageUnderTest } from "./harness";

// The encounter history: tags from the service's catalogue, chosen when an
// encounter is logged and changed afterwards.

const { open } = checkedPages();

const routes = {
  ...baseRoutes,
  "GET /me/legal": { status: 200, body: { consents: ["HEALTH_TRACKING"] } },
  "GET /me/settings": { status: 200, body: {} },
  "GET /catalogs": { status: 200, body: { genders: [], pronouns: [], tagCategories: [], encounterTags: [{ key: "condom", label: "Condom" }, { key: "prep", label: "On PrEP" }, "oral"] } },
  "GET /me/encounters": { status: 200, body: { items: [{ id: "e1", occurredAt: Date.UTC(2026, 5, 1), profileId: null, displayName: "Jo", tags: ["condom"], note: null, conversationId: null }] } },
  "POST /me/encounters": { status: 201, body: {} },
  "PATCH /me/encounters/e1": { status: 200, body: {} },
};

async function bodies(t: PageUnderTest, route: string) {
  const [method, path] = route.split(" ");
  return (await t.calls())
    .filter((c) => c.cmd === "request")
    .map((c) => c.args as { method: string; path: string; body?: number[] })
    .filter((a) => a.method === method && a.path.split("?")[0] === `/api/v1${path}`)
    .map((a) => (a.body ? JSON.parse(new TextDecoder().decode(new Uint8Array(a.body))) : undefined));
}

describe("encounter tags", () => {
  it("are offered from the catalogue, sent with a new encounter and changed on an old one", async () => {
    const t = await open("/settings/sexual-health?tab=history", { fake: { authState: "1001", routes } });
    const old = t.page.locator("li[data-encounter='e1']");
    await old.getByText("Condom").waitFor();

    const form = t.page.getByRole("form", { name: "Log an encounter" });
    await form.getByLabel("Name").fill("Alex");
    await form.getByLabel("On PrEP").check();
    await form.getByLabel("oral").check();
    await form.getByRole("button", { name: "Log encounter" }).click();
    await expect.poll(() => bodies(t, "POST /me/encounters")).toEqual([
      expect.objectContaining({ displayName: "Alex", tags: ["prep", "oral"], note: null, profileId: null, conversationId: null, id: expect.any(String) }),
    ]);

    await old.getByRole("button", { name: "Edit" }).click();
    await old.getByLabel("Condom").uncheck();
    await old.getByLabel("On PrEP").check();
    await old.getByLabel("Note").fill(" tested after ");
    await old.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => bodies(t, "PATCH /me/encounters/e1")).toEqual([{ tags: ["prep"], note: "tested after" }]);
  });
});
