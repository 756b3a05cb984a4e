import { describe, expect, it } from "vitest";
import { checkedPages, signedIn, type PageUnderTest } from "./harness";

const pages = checkedPages();
const { open } = pages;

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
    expect(afterContext).toContain("plugin:hotswap|hotswap_notify_ready");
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

describe("start-up edge cases", () => {
  it("still renders sign-in when the server configuration fails", async () => {
    const t = await open("/", { fake: { authState: null, serverConfigFails: true } });
    await t.page.getByRole("heading", { name: "Sign In" }).waitFor();
    expect(t.console.some((line) => line.startsWith("warning: [server] failed to load server config:"))).toBe(true);
  });

  it("opens the instance manager in manager mode without starting the update client", async () => {
    const t = await open("/", { fake: { answers: { runtime_context: { mode: "manager", instanceLabel: "" } } } });
    await t.page.getByRole("heading", { name: "Instances" }).waitFor();
    expect(new URL(t.page.url()).pathname).toBe("/manager");
    const names = (await t.calls()).map((c) => c.cmd);
    expect(names.filter((n) => n.startsWith("plugin:hotswap") || n === "get_server_config")).toEqual([]);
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
    await page.getByRole("button", { name: "Get Started" }).click();
    await page.getByRole("heading", { name: "Choose Your Theme" }).waitFor();
    await page.getByRole("button", { name: /^Light/ }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.scheme)).toBe("light");
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("heading", { name: "Pick Your Color" }).waitFor();
    await page.getByRole("button", { name: "Amber" }).click();
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("button", { name: "Keep Them Blurred" }).click();
    for (const step of ["Notifications", "Location", "Microphone", "Camera"]) {
      await page.getByRole("heading", { name: step }).waitFor();
      await page.getByRole("button", { name: "Skip for now" }).click();
    }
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
    await page.evaluate(() => {
      const fake = (window as unknown as { __fake: { setRoute(k: string, r: unknown): void } }).__fake;
      fake.setRoute("*", { status: 200, body: {} });
      fake.setRoute("GET /status", { status: 200, body: {} });
    });
    await page.getByRole("button", { name: "Try Again" }).click();
    await page.getByRole("heading", { name: "Browse" }).waitFor();
  });

  it("shows the update-required gate on the native event until dismissed", async () => {
    const t = await open("/", signedIn);
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.emit("auth:unsupported-version", { code: "client_outdated", message: "Please update" });
    await t.page.getByRole("heading", { name: "Update Required" }).waitFor();
    await t.page.getByText("Please update (client_outdated)").waitFor();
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
          "GET /config": { status: 200, body: { legal: { terms: { version: "10", url: "https://legal.example/terms" }, privacy: { version: "3" } } } },
          "GET /me/legal": { status: 200, body: { termsVersion: "9", privacyVersion: "3" } },
          "PUT /me/legal": { status: 200, body: { termsVersion: "10", privacyVersion: "3" } },
        },
      },
    });
    await t.page.getByRole("heading", { name: "Updated Terms" }).waitFor();
    expect(await t.page.getByText("Privacy Policy").count()).toBe(0);
    await t.page.getByText("Terms of Service").click();
    await expect.poll(async () => (await t.calls()).find((c) => c.cmd === "plugin:opener|open_url")?.args).toEqual({ url: "https://legal.example/terms" });
    await t.page.getByRole("button", { name: "Accept" }).click();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    const put = (await t.calls()).find((c) => c.cmd === "request" && (c.args as { method: string }).method === "PUT");
    const body = new TextDecoder().decode(new Uint8Array((put?.args as { body: number[] }).body));
    expect(JSON.parse(body)).toEqual({ termsVersion: "10" });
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
    expect(await t.page.evaluate(() => document.documentElement.dataset.scheme)).toBe("light");
    await t.page.getByRole("button", { name: "Reset All Settings" }).click();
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

  it.each([
    [{ displayName: "Sam" }, true],
    [{ displayName: "" }, false],
  ])("asks about inviter %j when invited: %s", async (inviter, asked) => {
    const t = await open("/", {
      storage: { "tovix.inviter-prompt-pending.1001": "true" },
      fake: { authState: "1001", routes: { ...base, "GET /me/inviter": { status: 200, body: inviter }, "POST /me/inviter/answer": { status: 204 } } },
    });
    if (asked) {
      await t.page.getByRole("heading", { name: "Do you know each other personally?" }).waitFor();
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

  it("remembers a profile whose setup is done", async () => {
    const t = await open("/", { fake: { authState: "1001", routes: { ...base, "GET /me/profile": { status: 200, body: { setupDone: true } } } } });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await expect.poll(() => t.page.evaluate(() => localStorage.getItem("tovix.profile-setup-done.1001"))).toBe("true");
  });
});
