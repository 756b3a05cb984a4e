import { describe, expect, it } from "vitest";
import { baseRoutes, checkedPages, signedIn, type PageUnderTest } from "./harness";
import type { Page } from "playwright-core";

const pages = checkedPages();
const { open } = pages;

// Waits until the page has called nothing new for a second.
async function callsSettled(t: PageUnderTest): Promise<void> {
  let seen = -1;
  await expect.poll(async () => {
    const now = (await t.calls()).length;
    const quiet = now === seen;
    seen = now;
    return quiet;
  }, { interval: 1000 }).toBe(true);
}

// "Try Again" asks for the probe now; on a slow machine the screen's own
// 30-second probe may have closed the screen first, and that is as good.
async function tryAgain(page: Page): Promise<void> {
  await Promise.race([
    page.getByRole("button", { name: "Try Again" }).click().catch(() => undefined),
    page.getByRole("heading", { name: "Down for Maintenance" }).waitFor({ state: "detached" }).catch(() => undefined),
  ]);
}

describe("start-up", () => {
  it("asks the native side in order and renders after the server configuration", async () => {
    const t = await open("/", { fake: { ...signedIn.fake, runtimeContextFailures: 19 } });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    const names = (await t.calls()).map((c) => c.cmd);
    const firstRuntime = names.indexOf("runtime_context");
    expect(names.indexOf("set_api_locale")).toBeLessThan(firstRuntime);
    expect(names.filter((n) => n === "runtime_context")).toHaveLength(20);
    const afterContext = names.slice(names.lastIndexOf("runtime_context") + 1);
    expect(afterContext[0]).toBe("plugin:hotswap|hotswap_configure");
    expect(afterContext.indexOf("get_server_config")).toBeLessThan(afterContext.indexOf("auth_state"));
    await expect.poll(async () => (await t.calls()).map((c) => c.cmd)).toContain("plugin:hotswap|hotswap_check");
    const updater = (await t.calls()).map((c) => c.cmd).filter((n) => n.startsWith("plugin:hotswap|"));
    expect(updater.slice(0, 3)).toEqual(["plugin:hotswap|hotswap_configure", "plugin:hotswap|hotswap_notify_ready", "plugin:hotswap|hotswap_check"]);
  });

  it("reports the running bundle ready even when the updater refuses the channel", async () => {
    const refused = "Command plugin:hotswap|hotswap_configure not found";
    const t = await open("/", { fake: { ...signedIn.fake, failures: { "plugin:hotswap|hotswap_configure": refused } } });
    const updater = async () => (await t.calls()).map((c) => c.cmd).filter((n) => n.startsWith("plugin:hotswap|"));
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await expect.poll(updater, { timeout: 10_000 }).toContain("plugin:hotswap|hotswap_check");
    expect((await updater()).slice(0, 3)).toEqual(["plugin:hotswap|hotswap_configure", "plugin:hotswap|hotswap_notify_ready", "plugin:hotswap|hotswap_check"]);
    expect(t.console).toContain(`warning: [hotswap] Auto-update check failed: ${refused}`);
  });

  it("waits for the server configuration before drawing, but not for the update client or the contact index", async () => {
    const hold = ["get_server_config", "plugin:hotswap|hotswap_configure", "plugin:sql|load"];
    const t = await open("/", { fake: { ...signedIn.fake, hold } });
    const names = async () => (await t.calls()).map((c) => c.cmd);
    await expect.poll(names).toContain("get_server_config");
    // Nothing is drawn, and the session is not asked, while the configuration is out.
    await t.page.waitForTimeout(300);
    expect(await t.page.locator("#app").innerHTML()).toBe("");
    expect(await names()).not.toContain("auth_state");
    expect((await names()).slice(0, 4)).toEqual(["set_api_locale", "runtime_context", "plugin:hotswap|hotswap_configure", "get_server_config"]);

    await t.page.evaluate(() => (window as unknown as { __fake: { release(c: string): void } }).__fake.release("get_server_config"));
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    const after = await names();
    expect(after).toContain("plugin:sql|load");
    expect(after).not.toContain("plugin:hotswap|hotswap_notify_ready");
  });
});

describe("background services of the running page", () => {
  it("syncs the member's nicknames and fetches the reference lists once signed in", async () => {
    // Answered, so that a second fetch could only be a repeat of a good one
    // (an unanswered one is retried by the query cache).
    const catalogs = { status: 200, body: { genders: [], pronouns: [], tagCategories: [], encounterTags: [] } };
    const t = await open("/", { fake: { ...signedIn.fake, routes: { ...baseRoutes, "GET /catalogs": catalogs } } });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    const paths = async () => (await t.calls()).filter((c) => c.cmd === "request").map((c) => (c.args as { path: string }).path);
    await expect.poll(paths).toContain("/api/v1/me/nicknames");
    await expect.poll(paths).toContain("/api/v1/catalogs");
    await t.page.waitForTimeout(1500);
    expect((await paths()).filter((p) => p === "/api/v1/catalogs")).toHaveLength(1);
  });
});

describe("start-up edge cases", () => {
  it("still renders sign-in when the server configuration fails", async () => {
    const t = await open("/", { fake: { authState: null, serverConfigFails: true } });
    await t.page.getByRole("heading", { name: "Sign In" }).waitFor();
    expect(t.console.some((line) => line.startsWith("warning: [server] failed to load server config:"))).toBe(true);
  });

  it("opens the instance manager in manager mode in place of the application, without starting the update client", async () => {
    const t = await open("/", { fake: { answers: { runtime_context: { mode: "manager", instanceLabel: "" } } } });
    await t.page.getByRole("heading", { name: "Instances" }).waitFor();
    await t.page.getByText("default", { exact: true }).waitFor();
    expect(new URL(t.page.url()).pathname).toBe("/manager");
    // No session, gates, frame or background services behind it.
    expect(await t.page.locator(".frame").count()).toBe(0);
    const names = (await t.calls()).map((c) => c.cmd);
    expect(names.filter((n) => n.startsWith("plugin:hotswap") || ["get_server_config", "auth_state", "plugin:sql|load"].includes(n))).toEqual([]);
  });

  it("runs in a plain browser without the shell", async () => {
    const t = await open("/", { noShell: true });
    await t.page.getByRole("heading", { name: "Sign In" }).waitFor();
  });
});

describe("gates", () => {
  it("walks a new member through the onboarding and remembers its completion and theme", async () => {
    const t = await open("/", { storage: { "qv-onboarding-complete": "false" }, fake: signedIn.fake });
    const { page } = t;
    // A horizontal drag across the step: left goes on, right goes back.
    const swipe = async (dx: number) => {
      const box = (await page.locator(".onboarding-swipe").boundingBox())!;
      const x = box.x + box.width / 2 - dx / 2;
      const y = box.y + 4;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx / 2, y + 10, { steps: 4 });
      await page.mouse.move(x + dx, y + 12, { steps: 4 });
      await page.mouse.up();
    };
    await swipe(-200);
    await page.getByRole("heading", { name: "Choose Your Theme" }).waitFor();
    await swipe(200);
    await page.getByRole("heading", { name: "Let's get you set up" }).waitFor();
    await page.getByRole("button", { name: "Get Started" }).click();
    await page.getByRole("heading", { name: "Choose Your Theme" }).waitFor();
    await page.getByRole("button", { name: /^Light/ }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.scheme)).toBe("light");
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("heading", { name: "Pick Your Color" }).waitFor();
    await page.getByRole("button", { name: "Amber" }).click();
    // A short drag is no swipe.
    await swipe(-40);
    await page.getByRole("heading", { name: "Pick Your Color" }).waitFor();
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("button", { name: "Keep Them Blurred" }).click();
    for (const step of ["Notifications", "Location", "Microphone", "Camera"]) {
      await page.getByRole("heading", { name: step }).waitFor();
      // In the shell, the location permission is checked and asked for through the geolocation plugin.
      if (step === "Location") await page.getByRole("button", { name: "Allow Location" }).click();
      else if (step === "Camera") await swipe(-200);
      else await page.getByRole("button", { name: "Skip for now" }).click();
    }
    const geolocation = (await t.calls()).filter((c) => c.cmd.startsWith("plugin:geolocation|"));
    expect(geolocation.map((c) => c.cmd)).toEqual(["plugin:geolocation|check_permissions", "plugin:geolocation|request_permissions"]);
    expect(geolocation[1].args).toEqual({ permissions: ["location"] });
    // The last step needs one of its answers: a swipe does not finish the onboarding.
    await page.getByRole("heading", { name: "Automatic Updates" }).waitFor();
    await swipe(-200);
    await page.getByRole("heading", { name: "Automatic Updates" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("qv-onboarding-complete"))).toBe("false");
    await page.getByRole("button", { name: "Ask me each time" }).click();
    await page.getByRole("heading", { name: "Browse" }).waitFor();

    await page.reload();
    await page.getByRole("heading", { name: "Browse" }).waitFor();
    const look = await page.evaluate(() => ({
      scheme: document.documentElement.dataset.scheme,
      accent: document.documentElement.style.getPropertyValue("--accent"),
      readable: document.documentElement.style.getPropertyValue("--accent-readable"),
      meta: document.querySelector('meta[name="color-scheme"]')?.getAttribute("content"),
      done: localStorage.getItem("qv-onboarding-complete"),
    }));
    expect(look).toMatchObject({ scheme: "light", accent: "#ffcc01", meta: "only light", done: "true" });
    expect(look.readable).not.toBe("#ffcc01");
  });

  it("shows maintenance from a 503 answer and closes it when the probe is answered", async () => {
    const down = { status: 503, body: { code: "maintenance", maintenance: { message: "New servers", until: "2099-01-01T10:00:00Z" } } };
    const t = await open("/", { fake: { authState: "1001", routes: { "*": down, "GET /status": down } } });
    const { page } = t;
    await page.getByRole("heading", { name: "Down for Maintenance" }).waitFor();
    await page.getByText("New servers").waitFor();
    await page.getByText("Expected back").waitFor();
    await t.setRoutes({ "*": { status: 200, body: {} }, "GET /status": { status: 200, body: {} } });
    await tryAgain(page);
    await page.getByRole("heading", { name: "Browse" }).waitFor();
  });

  it("reads the service's records again when maintenance ends", async () => {
    const down = { status: 503, body: { code: "maintenance", maintenance: { message: "New servers" } } };
    const legal = { status: 200, body: { termsVersion: "1", privacyVersion: "1" } };
    const t = await open("/", {
      fake: { authState: "1001", routes: { "GET /config": { status: 200, body: { legal: legal.body } }, "GET /me/legal": legal } },
    });
    const { page } = t;
    await page.getByRole("heading", { name: "Browse" }).waitFor();
    // Any answer below 500 and any service command ends a maintenance: the
    // start-up's own requests must be over, and every path must answer it.
    await callsSettled(t);
    await t.setRoutes({ "*": down, "GET /status": down, "GET /me/inviter": down, "GET /config": down, "GET /me/legal": down });
    // Any request can meet the maintenance; this one is easy to cause.
    await page.evaluate(() => window.dispatchEvent(new Event("tovix:replay-inviter-prompt")));
    await page.getByRole("heading", { name: "Down for Maintenance" }).waitFor();
    await t.setRoutes({
      "*": { status: 404, body: { code: "not_found", title: "Not found" } },
      "GET /status": { status: 200, body: {} },
      "GET /me/inviter": { status: 200, body: null },
      "GET /config": { status: 200, body: { legal: { termsVersion: "2", privacyVersion: "1" } } },
      "GET /me/legal": legal,
    });
    await tryAgain(page);
    // The terms changed meanwhile: the member is asked without a reload.
    await page.getByRole("heading", { name: "Updated Terms" }).waitFor();
  });

  it("shows the update-required gate on the native event until dismissed", async () => {
    const t = await open("/", signedIn);
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.emit("auth:unsupported-version", { code: "client_outdated", message: "Please update" });
    await t.page.getByRole("heading", { name: "Update Required" }).waitFor();
    await t.page.getByText("Please update (client_outdated)").waitFor();
    // The program's version, not the page's.
    await t.page.getByText("1.0.4", { exact: true }).waitFor();
    await t.page.getByRole("button", { name: "Not Now" }).click();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
  });

  it("shows the session-expired screen on an unauthorized session error", async () => {
    const t = await open("/", signedIn);
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.emit("auth:session-error", { unauthorized: true, transient: false, message: "401" });
    await t.page.getByRole("heading", { name: "Session Expired" }).waitFor();
    await t.page.getByRole("button", { name: "Sign In Again" }).click();
    await t.page.getByRole("heading", { name: "Sign In" }).waitFor();
    expect((await t.calls()).map((c) => c.cmd)).toContain("logout");
  });
});

describe("e-mail verification", () => {
  it.each([
    [["email_unverified"], "banner"],
    [["email_unverified", "email_verification_required"], "screen"],
  ])("with %j shows the %s", async (features, kind) => {
    const t = await open("/", { fake: { ...signedIn.fake, routes: { ...signedIn.fake!.routes, "GET /me": { status: 200, body: { features } } } } });
    if (kind === "banner") {
      await t.page.getByText("Please confirm your e-mail address.").waitFor();
      await t.page.getByRole("button", { name: "Later" }).click();
      await t.page.getByText("Please confirm your e-mail address.").waitFor({ state: "detached" });
      expect(new URL(t.page.url()).pathname).toBe("/");
    } else {
      await t.page.getByRole("heading", { name: "Confirm your e-mail" }).waitFor();
      await t.page.getByText("We sent a 6-digit code to your address.").waitFor();
      expect(await t.page.getByRole("button", { name: "Later" }).count()).toBe(0);
    }
  });

  it("leaves the confirmation link's page reachable while confirming is required", async () => {
    const features = ["email_unverified", "email_verification_required"];
    const t = await open("/auth/verify-email", { fake: { ...signedIn.fake, routes: { ...signedIn.fake!.routes, "GET /me": { status: 200, body: { features } } } } });
    await t.page.getByRole("heading", { name: "Link doesn't work" }).waitFor();
    await expect.poll(async () => (await t.calls()).some((c) => (c.args as { path?: string })?.path === "/api/v1/me")).toBe(true);
    await t.page.waitForTimeout(200);
    expect(await t.page.getByRole("heading", { name: "Confirm your e-mail" }).count()).toBe(0);
  });
});

describe("signed-in guard and routes", () => {
  it("sends a visitor to sign-in and lets the member in after signing in", async () => {
    const t = await open("/chat", {
      fake: { authState: null, answers: { login: { profileId: "1001", restriction: null } }, routes: signedIn.fake!.routes },
    });
    const { page } = t;
    await page.getByRole("heading", { name: "Sign In" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/auth/sign-in");
    await page.getByLabel("Email").fill("a@example.test");
    await page.getByLabel("Password", { exact: true }).fill("secret-pass");
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByRole("heading", { name: "Browse" }).waitFor();
    const login = (await t.calls()).find((c) => c.cmd === "login");
    expect(login?.args).toEqual({ email: "a@example.test", password: "secret-pass" });
  });

  it.each([
    ["/settings/developer", "/settings", "Settings"],
    ["/report-issue", "/settings/report-issue", "Report an Issue"],
    ["/settings/albums", "/settings", "Settings"],
    ["/no/such/place", "/no/such/place", "Error"],
  ])("%s lands on %s", async (path, landing, heading) => {
    const t = await open(path, signedIn);
    await t.page.getByRole("heading", { name: heading, exact: true }).waitFor();
    expect(new URL(t.page.url()).pathname).toBe(landing);
  });

  it("with the System theme, follows the desktop's colour scheme while running", async () => {
    const t = await open("/settings/customizability", signedIn);
    const { page } = t;
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByRole("heading", { name: "Customizability" }).waitFor();
    await page.getByLabel("System").check();
    const scheme = () => page.evaluate(() => document.documentElement.dataset.scheme);
    expect(await scheme()).toBe("light");
    await page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(scheme).toBe("dark");
    await page.getByLabel("Light").check();
    await page.emulateMedia({ colorScheme: "dark" });
    expect(await scheme()).toBe("light");
  });

  it("keeps the look settings across a reload and refuses an unusable colour", async () => {
    const t = await open("/settings/customizability", signedIn);
    const { page } = t;
    await page.getByRole("heading", { name: "Customizability" }).waitFor();
    await page.getByLabel("Light").check();
    expect(await page.evaluate(() => document.documentElement.dataset.scheme)).toBe("light");
    await page.getByRole("button", { name: "Teal" }).click();
    expect(await page.evaluate(() => document.documentElement.style.getPropertyValue("--accent"))).toBe("#14b8a6");
    await page.getByLabel("Browse columns").selectOption("4");
    await page.getByLabel("Accent", { exact: true }).fill("tomato");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("alert").waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("app_preferences") ?? "{}"));
    expect(stored).toMatchObject({ colorScheme: "light", accentColor: "#14b8a6", accentContrast: "#1a1a1a", mobileGridColumns: "4" });

    await page.reload();
    await page.getByRole("heading", { name: "Customizability" }).waitFor();
    expect(await page.getByLabel("Light").isChecked()).toBe(true);
    expect(await page.getByLabel("Browse columns").inputValue()).toBe("4");
    expect(await page.evaluate(() => document.documentElement.dataset.scheme)).toBe("light");
    expect(await page.evaluate(() => document.documentElement.style.getPropertyValue("--accent"))).toBe("#14b8a6");
    expect(await t.violations()).toEqual([]);
  });

  it("opens the developer screens in developer mode", async () => {
    const prefs = JSON.stringify({ developerMode: true });
    const t = await open("/settings/developer", { ...signedIn, storage: { app_preferences: prefs } });
    await t.page.getByRole("link", { name: /API Inspector/ }).click();
    await t.page.getByRole("heading", { name: "API Inspector" }).waitFor();
    await t.page.getByText("GET /api/v1/config").first().waitFor();
  });

  it("asks the member to accept outdated terms and sends only the new versions", async () => {
    const t = await open("/", {
      fake: {
        authState: "1001",
        routes: {
          "GET /config": { status: 200, body: { legal: { termsVersion: "10", privacyVersion: "3" } } },
          "GET /me/legal": { status: 200, body: { termsVersion: "9", privacyVersion: "3", consents: [] } },
          "PUT /me/legal": { status: 200, body: { termsVersion: "10", privacyVersion: "3", consents: [] } },
        },
      },
    });
    await t.page.getByRole("heading", { name: "Updated Terms" }).waitFor();
    expect(await t.page.getByText("Privacy Policy").count()).toBe(0);
    await t.page.getByText("Accepted: 9").waitFor();
    await t.page.getByRole("link", { name: "Terms of Service" }).click();
    await expect.poll(async () => (await t.calls()).find((c) => c.cmd === "plugin:opener|open_url")?.args).toEqual({ url: "https://tovix.app/terms" });
    await t.page.getByRole("button", { name: "Accept" }).click();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    const put = (await t.calls()).find((c) => c.cmd === "request" && (c.args as { method: string }).method === "PUT");
    const body = new TextDecoder().decode(new Uint8Array((put?.args as { body: number[] }).body));
    expect(JSON.parse(body)).toEqual({ termsVersion: "10" });
  });

  it("shows both documents on the developer's request, with a close button and Escape", async () => {
    const t = await open("/", {
      fake: {
        authState: "1001",
        routes: {
          "GET /config": { status: 200, body: { legal: { termsVersion: "4", privacyVersion: "2" } } },
          "GET /me/legal": { status: 200, body: { termsVersion: "4", privacyVersion: "2" } },
        },
      },
    });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await expect.poll(async () => (await t.calls()).some((c) => (c.args as { path?: string })?.path === "/api/v1/me/legal")).toBe(true);
    const opener = t.page.getByRole("link", { name: "Settings" }).first();
    await opener.focus();
    await t.page.evaluate(() => window.dispatchEvent(new Event("qv:show-legal-agreements")));
    const dialog = t.page.getByRole("dialog", { name: "Updated Terms" });
    await dialog.waitFor();
    await dialog.getByText("Terms of Service").waitFor();
    await dialog.getByText("Privacy Policy").waitFor();
    await dialog.getByRole("button", { name: "Close (debug)" }).waitFor();
    // Focus is inside and Tab stays inside.
    expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    for (let i = 0; i < 6; i++) await t.page.keyboard.press("Tab");
    expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await t.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await opener.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(new URL(t.page.url()).pathname).toBe("/");
  });
});

describe("frame", () => {
  it("switches between rail and bottom bar at 900 px and keeps the screen", async () => {
    const t = await open("/chat", { ...signedIn, viewport: { width: 1200, height: 800 } });
    const { page } = t;
    await page.getByRole("heading", { name: "Inbox" }).waitFor();
    await page.locator(".nav-rail").waitFor();
    expect(await page.locator(".nav-rail .nav-tab").first().getAttribute("data-tab")).toBe("browse");
    expect(await page.locator('.nav-tab[aria-current="page"]').getAttribute("data-tab")).toBe("inbox");
    await t.screenshot("frame-wide-1200");

    await page.setViewportSize({ width: 899, height: 800 });
    await page.locator(".nav-bar").waitFor();
    expect(await page.locator(".nav-rail").count()).toBe(0);
    expect(await page.getByRole("heading", { name: "Inbox" }).isVisible()).toBe(true);
    expect(await page.locator(".nav-bar .nav-tab").first().getAttribute("data-tab")).toBe("right-now");
    await t.screenshot("frame-narrow-899");

    await page.goto(`${pages.origin}/chat/42`);
    await page.getByRole("heading", { name: "Conversation" }).waitFor();
    expect(await page.locator(".nav-bar").count()).toBe(0);
  });

  it("shows the offline pill while the browser is offline", async () => {
    const t = await open("/", signedIn);
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.context.setOffline(true);
    await t.page.getByTestId("offline-pill").waitFor();
    expect(await t.page.getByTestId("offline-pill").textContent()).toMatch(/^Offline — (last updated .+|showing saved data)$/);
    await t.context.setOffline(false);
    await t.page.getByTestId("offline-pill").waitFor({ state: "detached" });
  });

  it("shows a profile over the screen it was opened from", async () => {
    const t = await open("/chat", signedIn);
    await t.page.getByRole("heading", { name: "Inbox" }).waitFor();
    await t.page.evaluate(() => {
      const background = { pathname: "/chat", search: "", hash: "", state: null, key: "bg" };
      history.pushState({ usr: { backgroundLocation: background }, key: "p1", idx: 1 }, "", "/profile/77");
      dispatchEvent(new PopStateEvent("popstate", { state: history.state }));
    });
    await t.page.getByRole("dialog").getByRole("heading", { name: "Profile" }).waitFor();
    expect(await t.page.getByRole("heading", { name: "Inbox" }).isVisible()).toBe(true);
    await t.page.getByRole("button", { name: "Close" }).click();
    await t.page.getByRole("dialog").waitFor({ state: "detached" });
    expect(new URL(t.page.url()).pathname).toBe("/chat");
  });

  it("opens the screen a notification click names", async () => {
    const t = await open("/", signedIn);
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.emit("qv:notification-clicked", "taps");
    await t.page.getByRole("heading", { name: "Interest" }).waitFor();
    await t.emit("qv:notification-clicked", "12:34");
    await t.page.getByRole("heading", { name: "Conversation" }).waitFor();
    expect(new URL(t.page.url()).pathname).toBe("/chat/12%3A34");
  });

  it("uses the seasonal tab labels inside the Christmas window", async () => {
    const t = await open("/", { ...signedIn, before: `Date.now = () => ${Date.UTC(2026, 11, 25, 10)};` });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    const labels = await t.page.locator(".nav-tab").evaluateAll((tabs) => tabs.map((x) => x.getAttribute("aria-label")));
    expect(labels).toEqual(["Advent", "Candlelit", "Mistletoe", "Snow Mail", "Settings"]);
  });

  it("forces a seasonal look from the developer settings, one at a time", async () => {
    const prefs = JSON.stringify({ developerMode: true });
    const t = await open("/settings/developer", { ...signedIn, storage: { app_preferences: prefs, "qv-seasonal-overlay-christmas": "on" } });
    const { page } = t;
    await page.getByRole("heading", { name: "Developer" }).waitFor();
    const labels = () => page.locator(".nav-tab").evaluateAll((tabs) => tabs.map((x) => x.getAttribute("aria-label")));
    expect((await labels())[0]).toBe("Advent");
    await page.getByLabel("Halloween").selectOption("on");
    await expect.poll(async () => (await labels())[0]).toBe("Pumpkins");
    expect(await page.getByLabel("Christmas").inputValue()).toBe("off");
    await page.getByLabel("Show Debug Overlays").check();
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("app_preferences") ?? "{}").showDebugInfo)).toBe(true);
  });

  it("previews the glass bottom bar, shows the grid's source and replays the risk-country warning from the developer settings", async () => {
    const prefs = JSON.stringify({ developerMode: true });
    const routes = { ...baseRoutes, "GET /profiles/nearby": { status: 200, body: { items: [] } } };
    const t = await open("/settings/developer", {
      fake: { ...signedIn.fake, routes }, viewport: { width: 800, height: 800 }, storage: { app_preferences: prefs, "qv-nav-floating": "true" },
    });
    const { page } = t;
    await page.getByRole("heading", { name: "Developer" }).waitFor();
    const glass = () => page.locator(".nav-bar").getAttribute("data-glass");
    expect(await glass()).toBeNull();
    await page.getByLabel(/^iOS Bottom Bar/).check();
    await expect.poll(glass).toBe("ios");
    expect(await page.evaluate(() => localStorage.getItem("qv-nav-ios-glass-preview"))).toBe("true");
    // Only the floating style takes the glass look.
    await page.evaluate(() => {
      localStorage.setItem("qv-nav-floating", "false");
      dispatchEvent(new Event("qv-nav-style-changed"));
    });
    await expect.poll(glass).toBeNull();

    await page.getByRole("button", { name: "Risk Country Warning" }).click();
    await page.getByRole("heading", { name: "Stay safe" }).waitFor();
    await page.getByText(/Your location is in Egypt\./).waitFor();
    await page.getByRole("button", { name: "I understand" }).click();
    await page.getByRole("heading", { name: "Stay safe" }).waitFor({ state: "detached" });
    expect(await page.evaluate(() => localStorage.getItem("tovix:lgbtq-risk-country-acknowledged"))).toBeNull();

    await page.getByLabel(/^Show Debug Overlays/).check();
    await page.locator('.nav-tab[data-tab="browse"]').click();
    await page.getByRole("heading", { name: "Browse" }).waitFor();
    await expect.poll(() => page.getByTestId("grid-source").textContent()).toBe("Source: network");
  });

  it("takes the Right Now colour on Browse while it lists Right Now posts, and the Explore colour while exploring", async () => {
    const t = await open("/", signedIn);
    const { page } = t;
    const accent = () => page.locator(".frame").evaluate((el: HTMLElement) => el.style.getPropertyValue("--accent-gradient"));
    await page.getByRole("heading", { name: "Browse" }).waitFor();
    expect(await accent()).toBe("var(--accent)");

    await page.getByRole("button", { name: "Filters" }).click();
    await page.getByLabel("Right now").check();
    await page.getByRole("button", { name: "Apply" }).click();
    await expect.poll(accent, { timeout: 10_000 }).toBe("var(--rightnow-color, #f97316)");

    // Exploring another place: Browse still lists Right Now posts; elsewhere the frame shows that the member is away.
    await page.evaluate(() => {
      sessionStorage.setItem("grid_explore_location_v1:1001", JSON.stringify({ geohash: "u33dc0cppjs7", label: "Berlin" }));
      dispatchEvent(new Event("qv:explore-location-changed"));
    });
    await page.getByText("Exploring: Berlin").waitFor();
    expect(await accent()).toBe("var(--rightnow-color, #f97316)");
    await page.locator('.nav-tab[data-tab="settings"]').click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    expect(await accent()).toBe("var(--explore-color, #14b8a6)");
  });

  it("goes back with Escape, but not while typing", async () => {
    const t = await open("/settings", { fake: { ...signedIn.fake, authState: null } });
    const { page } = t;
    await page.getByRole("heading", { name: "Sign In" }).waitFor();
    await page.getByLabel("Email").fill("a@example.test");
    await page.keyboard.press("Escape");
    await page.getByRole("link", { name: "Sign up" }).click();
    await page.getByRole("heading", { name: "Sign Up" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("heading", { name: "Sign In" }).waitFor();
  });
});

describe("WebSocket Explorer", () => {
  it("sends a typed command over the real-time channel, logs its frame and shows the answer; refuses bad JSON and a closed channel", async () => {
    const prefs = JSON.stringify({ developerMode: true });
    const t = await open("/settings/ws-explorer", { fake: { ...signedIn.fake, answers: { ws_status: true } }, storage: { app_preferences: prefs } });
    const { page } = t;
    await page.getByRole("heading", { name: "WebSocket Explorer" }).waitFor();
    await expect.poll(async () => (await t.calls()).map((c) => c.cmd)).toContain("ws_status");
    await t.emit("api-ws://event", { kind: "open" });
    const sent = async () => (await t.calls()).filter((c) => c.cmd === "ws_send").map((c) => JSON.parse((c.args as { payload: string }).payload));

    await page.getByLabel("Command type").fill("presence.get");
    await page.getByLabel("Data (JSON)").fill("{ids: [1]}");
    await page.getByRole("button", { name: "Send" }).click();
    await page.getByRole("alert").filter({ hasText: /^The data is not valid JSON: / }).waitFor();
    expect(await sent()).toEqual([]);

    await page.getByLabel("Data (JSON)").fill('{"ids": ["1001"]}');
    await page.getByRole("button", { name: "Send" }).click();
    await expect.poll(sent).toHaveLength(1);
    const [frame] = await sent();
    expect(frame).toMatchObject({ type: "presence.get", data: { ids: ["1001"] } });
    expect(frame.ref).toMatch(/^\d+-[0-9a-z]{7}$/);
    await page.getByText(`out presence.get ${frame.ref}`).waitFor();
    await t.emit("api-ws://event", { kind: "message", data: JSON.stringify({ type: "presence.get", ref: frame.ref, status: 200, data: { online: ["1001"] } }) });
    await expect.poll(() => page.getByLabel("Answer").textContent()).toBe(JSON.stringify({ online: ["1001"] }, null, 2));

    await t.emit("api-ws://event", { kind: "close", code: 1006 });
    await page.getByRole("button", { name: "Send" }).click();
    await page.getByRole("alert").filter({ hasText: "Couldn't send: WebSocket not available" }).waitFor();
    expect(await sent()).toHaveLength(1);
  });
});

describe("settings", () => {
  it("exports the logs to Downloads/Tovix", async () => {
    const prefs = JSON.stringify({ developerMode: true });
    const t = await open("/settings/developer", { ...signedIn, storage: { app_preferences: prefs } });
    await t.page.getByRole("button", { name: /Export Logs/ }).click();
    await t.page.getByText(/^Saved to Downloads\/Tovix\/tovix-logs-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.json$/).waitFor();
    const files = await t.page.evaluate(() => (window as unknown as { __fake: { files: Record<string, string> } }).__fake.files);
    const [path] = Object.keys(files);
    expect(path).toMatch(/^Download:Tovix\/tovix-logs-/);
    expect(JSON.parse(files[path])).toMatchObject({ appVersion: "1.0.6", platform: "linux-desktop", otaChannel: "main", runtime: "desktop" });
  });

  it("resets the device settings and reloads, keeping the onboarding", async () => {
    const t = await open("/settings/data", {
      ...signedIn,
      storage: { app_preferences: JSON.stringify({ colorScheme: "light" }), "qv-time-format": "24h" },
    });
    // The look is applied once the application has rendered, after start-up has read the native side.
    await t.page.getByRole("heading", { name: "Data" }).waitFor();
    await expect.poll(() => t.page.evaluate(() => document.documentElement.dataset.scheme)).toBe("light");
    await t.page.getByRole("button", { name: "Reset All Settings" }).click();
    await t.page.getByRole("alertdialog", { name: "Reset all settings on this device?" }).getByRole("button", { name: "Reset" }).click();
    await t.page.getByText("All settings reset. Reloading…").waitFor();
    await t.page.waitForEvent("load");
    await t.page.getByRole("heading", { name: "Data" }).waitFor();
    const stored = await t.page.evaluate(() => [localStorage.getItem("app_preferences"), localStorage.getItem("qv-time-format"), localStorage.getItem("qv-onboarding-complete")]);
    expect(stored).toEqual([null, null, "true"]);
    expect(await t.page.evaluate(() => document.documentElement.dataset.scheme)).toBe("dark");
  });
});

describe("signed-in guard steps", () => {
  const base = signedIn.fake!.routes!;
  const bodyOf = (call: { args: unknown }) =>
    new TextDecoder().decode(new Uint8Array(((call.args as { body?: number[] }).body ?? []) as number[]));
  const requestsTo = async (t: PageUnderTest, method: string, path: string) =>
    (await t.calls()).filter((c) => c.cmd === "request" && (c.args as { method: string }).method === method && (c.args as { path: string }).path === path);

  it("shows the account warnings until the member acknowledges them", async () => {
    const t = await open("/", {
      fake: { authState: "1001", routes: { ...base, "GET /me/warnings": { status: 200, body: { items: [{ id: "w1", reason: "Spam" }] } }, "DELETE /me/warnings": { status: 204 } } },
    });
    await t.page.getByRole("heading", { name: "Warning" }).waitFor();
    await t.page.getByText("Spam").waitFor();
    await t.page.getByRole("button", { name: "I Understand and Agree" }).click();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    expect(await requestsTo(t, "DELETE", "/api/v1/me/warnings")).toHaveLength(1);
  });

  it.each<[{ displayName: string; primaryMediaHash?: string }, boolean]>([
    [{ displayName: "Sam", primaryMediaHash: "h1" }, true],
    [{ displayName: "Sam" }, true],
    [{ displayName: "" }, false],
  ])("asks about inviter %j when invited: %s", async (inviter, asked) => {
    const t = await open("/", {
      storage: { "tovix.inviter-prompt-pending.1001": "true" },
      // Pictures go through the program's media proxy, as inside the program.
      before: "window.__QV_MEDIA_PROXY__ = true;",
      fake: { authState: "1001", routes: { ...base, "GET /me/inviter": { status: 200, body: inviter }, "POST /me/inviter/answer": { status: 204 } } },
    });
    if (asked) {
      await t.page.getByRole("heading", { name: "Do you know each other personally?" }).waitFor();
      await t.page.getByText("Sam", { exact: true }).waitFor();
      const photos = await t.page.locator(".inviter img").evaluateAll((imgs) => imgs.map((img) => img.getAttribute("src") ?? ""));
      const shown = photos.map((src) => Buffer.from(src.replace("qvmedia://localhost/i", ""), "base64url").toString());
      expect(shown).toEqual(inviter.primaryMediaHash ? [expect.stringMatching(/^https:\/\/127\.0\.0\.1\/media\/images\/thumb\/320x320\/h1(\?blur=1)?$/)] : []);
      await t.page.getByRole("button", { name: "Yes, we've met" }).click();
    }
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await expect.poll(() => t.page.evaluate(() => localStorage.getItem("tovix.inviter-prompt-pending.1001"))).toBeNull();
    const answers = await requestsTo(t, "POST", "/api/v1/me/inviter/answer");
    expect(answers.map(bodyOf)).toEqual(asked ? ['{"known":true}'] : []);
  });

  it("offers the profile setup when the assignment is on, and lets the member set it up later", async () => {
    const t = await open("/chat", {
      fake: {
        authState: "1001",
        routes: {
          ...base,
          "GET /me/profile": { status: 200, body: { displayName: "Me", setupDone: false } },
          "GET /flags": { status: 200, body: { items: [{ key: "profile-setup", value: "on", type: "FEATURE_FLAG" }] } },
        },
      },
    });
    await t.page.getByRole("button", { name: "Set up later" }).waitFor();
    await t.page.getByRole("button", { name: "Get started" }).click();
    await t.page.getByRole("button", { name: "Back" }).waitFor();
    expect(await t.page.evaluate(() => localStorage.getItem("tovix.profile-setup-step.1001"))).toBe("1");
    await t.page.getByRole("button", { name: "Set up later" }).click();
    await t.page.getByRole("heading", { name: "Inbox" }).waitFor();
    await t.page.getByRole("link", { name: "Settings" }).click();
    await t.page.getByRole("heading", { name: "Settings" }).waitFor();
    expect(await t.page.getByRole("button", { name: "Set up later" }).count()).toBe(0);
  });

  it("saves what the member entered before reporting the setup done, and never for an empty name", async () => {
    const t = await open("/chat", {
      fake: {
        authState: "1001",
        routes: {
          ...base,
          "GET /me/profile": { status: 200, body: { displayName: "", setupDone: false } },
          "GET /flags": { status: 200, body: { items: [{ key: "profile-setup", value: "on", type: "FEATURE_FLAG" }] } },
          "PATCH /me/profile": { status: 200, body: { displayName: "Sam", about: "Hi there", age: 30, setupDone: false } },
          "POST /me/profile/setup-done": { status: 204 },
        },
      },
    });
    const { page } = t;
    await page.getByRole("button", { name: "Get started" }).click();
    const name = page.getByLabel("Name", { exact: true });
    const next = page.getByRole("button", { name: "Next" });
    expect(await next.isDisabled()).toBe(true);
    await name.fill("A name far too long");
    await page.getByText("Enter a name of up to 15 characters.").waitFor();
    expect(await name.getAttribute("aria-describedby")).toBe(await page.getByText("Enter a name of up to 15 characters.").getAttribute("id"));
    await name.fill("  Sam ");
    await next.click();
    await page.getByLabel("About you", { exact: true }).fill("Hi there ");
    await next.click();
    await page.getByLabel("Age", { exact: true }).fill("30");
    await page.getByRole("button", { name: "Let's go" }).click();
    await page.getByRole("heading", { name: "Inbox" }).waitFor();
    const patch = await requestsTo(t, "PATCH", "/api/v1/me/profile");
    expect(patch.map((r) => JSON.parse(bodyOf(r)))).toEqual([{ displayName: "Sam", about: "Hi there", age: 30 }]);
    const calls = (await t.calls()).filter((c) => c.cmd === "request").map((c) => (c.args as { path: string }).path);
    expect(calls.indexOf("/api/v1/me/profile/setup-done")).toBeGreaterThan(calls.lastIndexOf("/api/v1/me/profile"));
    expect(await page.evaluate(() => localStorage.getItem("tovix.profile-setup-done.1001"))).toBe("true");
  });

  it("remembers a profile whose setup is done", async () => {
    const t = await open("/", { fake: { authState: "1001", routes: { ...base, "GET /me/profile": { status: 200, body: { setupDone: true } } } } });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await expect.poll(() => t.page.evaluate(() => localStorage.getItem("tovix.profile-setup-done.1001"))).toBe("true");
  });
});
