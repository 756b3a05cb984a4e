import type { Locator } from "playwright-core";
import { describe, expect, it } from "vitest";
import { baseRoutes as routes, checkedPages } from "./harness";

const pages = checkedPages();
const { open } = pages;

const ban = { kind: "profile", message: "banned", reason: "SPAM", subReason: null, automated: true, profileId: "1001" };

describe("signing in", () => {
  it("shows the service's reason for a refused sign-in", async () => {
    const t = await open("/auth/sign-in", {
      fake: { authState: null, routes, failures: { login: { kind: "Unauthorized", message: { code: "invalid_credentials", message: "no" } } } },
    });
    await t.page.getByLabel("Email").fill("a@example.test");
    await t.page.getByLabel("Password", { exact: true }).fill("wrong");
    await t.page.getByRole("button", { name: "Sign In" }).click();
    await t.page.getByText("Invalid email or password. Please check your credentials and try again.").waitFor();
  });

  it("a sign-in answered without a profile fails with a translated reason", async () => {
    const t = await open("/auth/sign-in", { fake: { authState: null, routes, answers: { login: { profileId: null, restriction: null } } } });
    await t.page.getByLabel("Email").fill("a@example.test");
    await t.page.getByLabel("Password", { exact: true }).fill("secret");
    await t.page.getByRole("button", { name: "Sign In" }).click();
    await t.page.getByText("Sign-in failed. Please try again.").waitFor();
    await t.page.getByText("The service did not say which account to sign in to.").waitFor();
    expect(await t.page.getByText("Login successful").count()).toBe(0);
  });

  it("lays sign-in and sign-up out as one centred column, each link and button on a row of its own", async () => {
    for (const [path, rows] of [
      ["/auth/sign-in", [{ role: "link", name: "Forgot password?" }, { role: "button", name: "Sign In" }, { role: "link", name: "Sign up" }]],
      ["/auth/sign-up", [{ role: "button", name: "Continue" }, { role: "link", name: "Sign In" }]],
    ] as const) {
      const t = await open(path, { fake: { authState: null, routes } });
      const form = (await t.page.locator("form.auth-form").boundingBox())!;
      const viewport = t.page.viewportSize()!;
      expect(Math.abs(form.x + form.width / 2 - viewport.width / 2), `${path}: the column is centred`).toBeLessThanOrEqual(2);
      const boxes = [];
      for (const { role, name } of rows) boxes.push((await t.page.getByRole(role, { name, exact: true }).boundingBox())!);
      for (let i = 1; i < boxes.length; i++) {
        expect(boxes[i].y - (boxes[i - 1].y + boxes[i - 1].height), `${path}: space above ${rows[i].name}`).toBeGreaterThanOrEqual(8);
      }
    }
  });

  it("a sign-in answered with a restriction shows the restriction screen and no success toast", async () => {
    const restriction = { kind: "ageVerification", region: "uk", reason: null, subReason: null, expiresAt: null, automated: null, agreementCompleted: null };
    const t = await open("/auth/sign-in", { fake: { authState: null, routes, answers: { login: { profileId: "1001", restriction } } } });
    await t.page.getByLabel("Email").fill("a@example.test");
    await t.page.getByLabel("Password", { exact: true }).fill("secret");
    await t.page.getByRole("button", { name: "Sign In" }).click();
    await t.page.getByRole("heading", { name: "Age Verification Required" }).waitFor();
    await t.page.getByText("United Kingdom").waitFor();
    expect(await t.page.getByText("Login successful").count()).toBe(0);
  });

  it("names the restriction's reason, not its sub-reason", async () => {
    const restriction = { kind: "ageVerification", region: null, reason: "ID_CHECK", subReason: "SELFIE_MISMATCH", expiresAt: null, automated: null, agreementCompleted: null };
    const t = await open("/auth/sign-in", { fake: { authState: null, routes, answers: { login: { profileId: "1001", restriction } } } });
    await t.page.getByLabel("Email").fill("a@example.test");
    await t.page.getByLabel("Password", { exact: true }).fill("secret");
    await t.page.getByRole("button", { name: "Sign In" }).click();
    await t.page.getByRole("heading", { name: "Age Verification Required" }).waitFor();
    await t.page.getByText("Id check").waitFor();
    expect(await t.page.getByText("Selfie mismatch").count()).toBe(0);
  });

  it("keeps showing a ban across a restart without a session, and sends an appeal", async () => {
    const t = await open("/auth/sign-in", {
      fake: { authState: null, routes, failures: { login: { kind: "Banned", message: ban } }, answers: { submit_ban_appeal: "pending" } },
    });
    await t.page.getByLabel("Email").fill("a@example.test");
    await t.page.getByLabel("Password", { exact: true }).fill("secret");
    await t.page.getByRole("button", { name: "Sign In" }).click();
    await t.page.getByRole("heading", { name: "Account Banned" }).waitFor();
    await t.page.reload();
    await t.page.getByRole("heading", { name: "Account Banned" }).waitFor();
    await t.page.getByText("We have used automated measures in making this decision.").waitFor();
    await t.page.getByText("Your account sent unwanted messages in bulk.").waitFor();
    await t.page.getByRole("button", { name: "Learn more" }).click();
    await t.page.getByText("Spam includes the same message to many members").waitFor();
    await t.page.getByRole("link", { name: "Read the guideline" }).click();
    await expect.poll(async () => (await t.calls()).find((c) => c.cmd === "plugin:opener|open_url")?.args)
      .toEqual({ url: "https://tovix.app/community-guidelines#spam" });

    await t.page.getByRole("button", { name: "Appeal Ban" }).click();
    const dialog = t.page.getByRole("dialog", { name: "Appeal the ban" });
    const send = dialog.getByRole("button", { name: "Send appeal" });
    await dialog.getByLabel("Email").fill("a@example.test ");
    await dialog.getByLabel("Password").fill("secret");
    expect(await send.isDisabled()).toBe(true);
    await dialog.getByLabel("Why should the ban be lifted?").fill("  It was a mistake. ");
    await send.click();
    await dialog.getByText("You already appealed this ban. It's still being reviewed.").waitFor();
    const appeal = (await t.calls()).find((c) => c.cmd === "submit_ban_appeal");
    expect(appeal?.args).toEqual({ email: "a@example.test", password: "secret", description: "It was a mistake." });
  });
});

/** What a screen reader gets for a field: its visible labels, whether it is invalid, and the text it is described by. */
function fieldState(field: Locator) {
  return field.evaluate((el: HTMLInputElement) => {
    const label = el.labels?.[0];
    const describedBy = el.getAttribute("aria-describedby");
    return {
      labels: [...(el.labels ?? [])].map((l) => l.textContent),
      labelShown: label ? label.getBoundingClientRect().height > 0 && getComputedStyle(label).visibility === "visible" : false,
      invalid: el.getAttribute("aria-invalid"),
      description: describedBy ? document.getElementById(describedBy)?.textContent ?? null : null,
    };
  });
}

describe("account form fields", () => {
  const wrongCode = { kind: "Api", message: { code: "invalid_code", message: "no" } };
  it.each([
    {
      screen: "sign-in", path: "/auth/sign-in", fake: { failures: { login: { kind: "Unauthorized", message: { code: "invalid_credentials", message: "no" } } } },
      fill: { Email: "a@example.test", Password: "wrong" }, submit: "Sign In", failed: "Password",
      error: "Invalid email or password. Please check your credentials and try again.",
    },
    {
      screen: "sign-up", path: "/auth/sign-up", fake: {}, fill: { Email: "a@example.test", Password: "x" }, submit: null, failed: null, error: null,
    },
    {
      screen: "reset, first step", path: "/auth/password-reset", fake: { failures: { forgot_password: { kind: "Connect", message: "down" } } },
      fill: { Email: "a@example.test" }, submit: "Send code", failed: "Email", error: "Couldn't send the code. Please try again.",
    },
    {
      screen: "reset, code step", path: "/auth/password-reset", fake: { answers: { forgot_password: null }, failures: { reset_password: wrongCode } },
      before: { Email: "a@example.test" }, fill: { Code: "123456", "New password": "Sunny-Day-42" }, submit: "Set new password", failed: "Code",
      error: "This code is wrong, expired or was already used. Check the e-mail or request a new code.",
    },
  ])("$screen: every field has a visible label and the failure is tied to its field", async ({ path, fake, before, fill, submit, failed, error }) => {
    const t = await open(path, { fake: { authState: null, routes, ...fake } });
    if (before) {
      for (const [label, value] of Object.entries(before)) await t.page.getByLabel(label, { exact: true }).fill(value);
      await t.page.getByRole("button", { name: "Send code" }).click();
      await t.page.getByRole("button", { name: "Set new password" }).waitFor();
    }
    for (const [label, value] of Object.entries(fill)) {
      // Found by its aria-label, as the end-to-end tests find it.
      const field = t.page.locator(`input[aria-label="${label}"]`);
      await field.fill(value);
      expect(await fieldState(field)).toEqual({ labels: [label], labelShown: true, invalid: null, description: null });
    }
    if (!submit || !failed) return;
    await t.page.getByRole("button", { name: submit }).click();
    await t.page.getByText(error).waitFor();
    const field = t.page.locator(`input[aria-label="${failed}"]`);
    expect(await fieldState(field)).toMatchObject({ invalid: "true", description: error });
    for (const other of Object.keys(fill).filter((label) => label !== failed)) {
      expect(await fieldState(t.page.locator(`input[aria-label="${other}"]`))).toMatchObject({ invalid: null, description: null });
    }
  });
});

describe("backing up a banned account", () => {
  it("exports the banned profile's database offline; a cancelled save dialog writes nothing", async () => {
    const t = await open("/auth/sign-in", {
      fake: {
        authState: null, routes, failures: { login: { kind: "Banned", message: ban } },
        answers: {
          "plugin:fs|exists": true, "plugin:path|resolve_directory": "/home/u/Downloads",
          "plugin:path|join": "/home/u/Downloads/Tovix/tovix-data.zip", "plugin:dialog|save": null, export_backup_to_file: null,
        },
        hold: ["export_backup_to_file"],
        emitWhile: { export_backup_to_file: [{ event: "backup-export-progress", payload: { table: "messages", tableIndex: 3, tableCount: 20 } }] },
      },
    });
    await t.page.getByLabel("Email").fill("a@example.test");
    await t.page.getByLabel("Password", { exact: true }).fill("secret");
    await t.page.getByRole("button", { name: "Sign In" }).click();
    await t.page.getByRole("button", { name: "Back up data" }).click();
    const sheet = t.page.getByRole("dialog", { name: "Back up data" });

    await sheet.getByLabel("Choose a location").check();
    await sheet.getByRole("button", { name: "Export" }).click();
    await sheet.getByRole("button", { name: "Export" }).waitFor();
    expect((await t.calls()).some((c) => c.cmd === "export_backup_to_file")).toBe(false);

    // Favourites need the service, which this export goes without.
    expect(await sheet.getByLabel("Favorites & notes").count()).toBe(0);
    await sheet.getByLabel("Downloads folder").check();
    await sheet.getByRole("button", { name: "Export" }).click();
    // The first progress comes as soon as the export starts.
    await sheet.getByRole("progressbar").getByText("Chat messages").waitFor();
    await t.page.evaluate(() => (window as unknown as { __fake: { release(c: string): void } }).__fake.release("export_backup_to_file"));
    await sheet.getByText("Data exported to Downloads/Tovix.").waitFor();
    const exported = (await t.calls()).find((c) => c.cmd === "export_backup_to_file");
    expect(exported?.args).toMatchObject({
      dbFileName: "chat-1001.sqlite3", ownerUserId: "1001", destPath: "/home/u/Downloads/Tovix/tovix-data.zip", remoteEntries: {},
    });
    expect((exported?.args as { categories: string[] }).categories).toHaveLength(11);
    expect((exported?.args as { categories: string[] }).categories).not.toContain("favorites");
    expect((await t.calls()).filter((c) => c.cmd === "export_backup_to_file")).toHaveLength(1);
  });
});

describe("signing up", () => {
  it("checks the password rules and the age, then creates the account", async () => {
    const t = await open("/auth/sign-up?invite=%20ABC%20", {
      fake: {
        authState: null,
        routes: { ...routes, "GET /config": { status: 200, body: { registration: { passwordMinLength: 10, passwordDigit: true } } } },
        answers: { create_account: { profileId: "1001", restriction: null } },
      },
    });
    const { page } = t;
    await page.getByLabel("Email").fill("new@example.test");
    await page.getByLabel("Password", { exact: true }).fill("longenough");
    await page.getByText("At least 10 characters").waitFor();
    const rules = page.getByRole("list", { name: "Password rules" }).getByRole("listitem");
    const ruleState = (text: string) => rules.filter({ hasText: text }).getByRole("img").getAttribute("aria-label");
    expect([await ruleState("At least 10 characters"), await ruleState("A number")]).toEqual(["Met", "Not met"]);
    const next = page.getByRole("button", { name: "Continue" });
    expect(await next.isDisabled()).toBe(true);
    await page.getByLabel("Password", { exact: true }).fill("longenough1");
    await next.click();
    await page.getByRole("heading", { name: "Almost there" }).waitFor();

    const today = new Date();
    const tooYoung = new Date(today.getFullYear() - 18, today.getMonth(), today.getDate() + 1);
    const birthday = page.getByRole("group", { name: "Date of birth" });
    const typeDate = async (month: string, day: string, year: string) => {
      await birthday.getByLabel("Month").fill(month);
      await birthday.getByLabel("Day").fill(day);
      await birthday.getByLabel("Year").fill(year);
    };
    const create = page.getByRole("button", { name: "Create account" });
    // Fields in the order the language writes dates; only digits stay.
    expect(await birthday.locator("input").evaluateAll((inputs) => inputs.map((i) => i.getAttribute("autocomplete"))))
      .toEqual(["bday-month", "bday-day", "bday-year"]);
    await typeDate(String(tooYoung.getMonth() + 1), String(tooYoung.getDate()), String(tooYoung.getFullYear()));
    await page.getByText("You must be at least 18 years old.").waitFor();
    expect(await create.isDisabled()).toBe(true);
    await typeDate("02", "30", "1990");
    await page.getByText("Enter a real date: a month, a day and a year from 1900 on.").waitFor();
    expect(await create.isDisabled()).toBe(true);
    await typeDate("5a", "17", "19901");
    expect(await birthday.getByLabel("Month").inputValue()).toBe("5");
    expect(await birthday.getByLabel("Year").inputValue()).toBe("1990");
    expect(await page.getByRole("alert").count()).toBe(0);
    await create.click();
    await page.getByRole("heading", { name: "Browse" }).waitFor();
    const call = (await t.calls()).find((c) => c.cmd === "create_account");
    expect(call?.args).toEqual({
      email: "new@example.test", password: "longenough1", birthday: Date.UTC(1990, 4, 17), pushToken: null, inviteCode: "ABC",
    });
    expect(await page.evaluate(() => localStorage.getItem("tovix.inviter-prompt-pending.1001"))).toBe("true");
  });

  it("says when registration is closed", async () => {
    const t = await open("/auth/sign-up", { fake: { authState: null, routes, answers: { registration_mode: "closed" } } });
    await t.page.getByRole("heading", { name: "Registration closed" }).waitFor();
  });
});

describe("accounts and bans while signed in", () => {
  it("switches to another saved account", async () => {
    const t = await open("/settings", {
      fake: {
        authState: "1001", routes,
        answers: {
          list_saved_accounts: [{ profileId: "1001", email: "a@x.test", lastUsedAt: 2 }, { profileId: "1002", email: "b@x.test", lastUsedAt: 1 }],
          switch_account: { profileId: "1002", restriction: null },
        },
      },
      storage: { "qv-saved-account-profiles": JSON.stringify({ "1002": { displayName: "Second" } }) },
    });
    await t.page.getByText("Second").click();
    await t.page.getByText("Switched account").waitFor();
    expect((await t.calls()).find((c) => c.cmd === "switch_account")?.args).toEqual({ profileId: "1002" });
    expect(await t.page.evaluate(() => localStorage.getItem("qv-user-id"))).toBe("1002");
  });

  it("names the own account in the switcher once the own profile has loaded, keeping the other accounts' names", async () => {
    const t = await open("/settings", {
      fake: {
        authState: "1001",
        routes: { ...routes, "GET /me/profile": { status: 200, body: { displayName: " Pat " } } },
        answers: { list_saved_accounts: [{ profileId: "1001", email: "a@x.test", lastUsedAt: 2 }, { profileId: "1002", email: "b@x.test", lastUsedAt: 1 }] },
      },
      storage: { "qv-saved-account-profiles": JSON.stringify({ "1002": { displayName: "Second", photoHash: "abc" } }) },
    });
    // The signed-in guard loads the own profile; nothing about profile 1001 was kept before.
    const accounts = t.page.getByRole("region", { name: "Accounts" });
    await accounts.getByText("Pat", { exact: true }).waitFor();
    expect(JSON.parse((await t.page.evaluate(() => localStorage.getItem("qv-saved-account-profiles"))) ?? "{}")).toEqual({
      "1001": { displayName: "Pat" },
      "1002": { displayName: "Second", photoHash: "abc" },
    });
  });

  it("follows a timed ban over the real-time channel until it is lifted", async () => {
    const restriction = {
      kind: "timedBan", region: null, reason: "SPAM", subReason: null, expiresAt: Date.now() + 3 * 3600_000 + 60_000,
      automated: false, agreementCompleted: null,
    };
    const t = await open("/", {
      fake: { authState: "1001", routes, answers: { account_restriction: restriction, refresh_token: { profileId: "1001", restriction: null } } },
    });
    await t.page.getByRole("heading", { name: "Temporarily Banned" }).waitFor();
    await t.page.getByText(/Ends in 3h 1m/).waitFor();
    await t.page.getByText("A human moderator made this decision. We did not use automated measures.").waitFor();
    expect(await t.page.getByRole("button", { name: "Appeal" }).count()).toBe(0);
    await t.emit("api-ws://event", { kind: "message", data: JSON.stringify({ type: "account.changed", data: { change: "ban" } }) });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    const names = (await t.calls()).map((c) => c.cmd);
    expect(names).toContain("ws_connect");
    expect(names.indexOf("ws_reconnect")).toBeGreaterThan(names.indexOf("refresh_token"));
  });

  it("shows a ban pushed by the native side", async () => {
    const t = await open("/", { fake: { authState: "1001", routes } });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.emit("auth:banned", { ...ban, kind: "underage", reason: null });
    await t.page.getByRole("heading", { name: "Underage Account" }).waitFor();
    await t.emit("auth:banned", { nonsense: true });
    await t.page.getByRole("heading", { name: "Underage Account" }).waitFor();
  });
});

describe("provider sign-in", () => {
  it("ignores an answer for the other provider and signs in with its own code once", async () => {
    const t = await open("/auth/sign-in", {
      fake: {
        authState: null, routes,
        answers: { google_sign_in_available: true, google_sign_in: { status: "signedIn", profileId: "1001", restriction: null } },
      },
    });
    await t.page.getByRole("button", { name: "Continue with Google" }).click();
    await t.emit("auth:google", { provider: "apple", code: "apple-code" });
    await t.emit("auth:google", { provider: "google", error: "unverified_email" });
    await t.page.getByText("The e-mail address of this Google account isn't confirmed. Confirm it with Google first, then try again.").waitFor();
    await t.page.getByRole("button", { name: "Continue with Google" }).click();
    await t.emit("auth:google", { provider: "google", code: "g-code" });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    const calls = await t.calls();
    expect(calls.filter((c) => c.cmd === "google_sign_in").map((c) => c.args)).toEqual([{ code: "g-code" }]);
    expect(calls.filter((c) => c.cmd === "google_sign_in_begin").map((c) => c.args)).toEqual([{ provider: "google" }, { provider: "google" }]);
    expect(calls.some((c) => c.cmd === "google_sign_in_cancel")).toBe(true);
  });
});

describe("signed-in gates", () => {
  it("offers local backups once to a member without chats on this device", async () => {
    const backups = [{ path: "/d/tovix-data-2026-12-01.zip", fileName: "tovix-data-2026-12-01.zip", sizeBytes: 1536, modifiedAt: 1, exportedAt: 1764547200000, ownerUserId: "1001", messageCount: 12 }];
    const t = await open("/", { fake: { authState: "1001", routes, answers: { list_local_backups: backups } } });
    await t.page.getByRole("heading", { name: "Restore your data?" }).waitFor();
    await t.page.getByText("12 messages · 1.5 KB").waitFor();
    await t.page.getByRole("button", { name: "Skip for now" }).click();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.page.reload();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    expect(await t.page.getByRole("heading", { name: "Restore your data?" }).count()).toBe(0);
  });

  it("lets the member accept the agreement of an ended timed ban", async () => {
    const t = await open("/settings/developer", {
      fake: { authState: "1001", routes, answers: { accept_ban_agreement: { profileId: "1001", restriction: null } } },
      storage: { app_preferences: JSON.stringify({ developerMode: true }) },
    });
    await t.page.getByRole("button", { name: "Ban Agreement Screen" }).click();
    await t.page.getByRole("heading", { name: "Agreement Required" }).waitFor();
    const accept = t.page.getByRole("button", { name: "Accept & Continue" });
    expect(await accept.isDisabled()).toBe(true);
    await t.page.getByLabel(/Read and agree to guidelines/).check();
    await t.page.getByRole("button", { name: "Appeal", exact: true }).waitFor();
    await accept.click();
    await t.page.getByText("Agreement accepted").waitFor();
    await t.page.getByRole("heading", { name: "Developer" }).waitFor();
  });
});

describe("test reminder", () => {
  const reminderRoutes = (lastTestedAt: number) => ({
    ...routes,
    "GET /me/settings": { status: 200, body: { health: { testReminderEnabled: true } } },
    "GET /me/profile": { status: 200, body: { setupDone: true, attributes: { lastTestedAt } } },
    "PATCH /me/profile": { status: 200, body: {} },
  });

  it("asks for the last test month after three months and saves the first day of it", async () => {
    const t = await open("/", { fake: { authState: "1001", routes: reminderRoutes(Date.now() - 100 * 86_400_000) } });
    await t.page.getByRole("heading", { name: "Time for a check-up?" }).waitFor();
    const options = t.page.getByLabel("Last tested").locator("option");
    const second = await options.nth(1).getAttribute("value");
    await t.page.getByLabel("Last tested").selectOption(second!);
    await t.page.getByRole("button", { name: "Save" }).click();
    await t.page.getByText("Test date updated").waitFor();
    const patch = (await t.calls()).find((c) => c.cmd === "request" && (c.args as { method: string }).method === "PATCH");
    const body = JSON.parse(new TextDecoder().decode(new Uint8Array((patch!.args as { body: number[] }).body)));
    const now = new Date();
    expect(body).toEqual({ attributes: { lastTestedAt: Date.UTC(now.getUTCFullYear(), now.getUTCMonth() - 1, 1) } });
  });

  it("stays away for nine page loads after a skip", async () => {
    const t = await open("/", { fake: { authState: "1001", routes: reminderRoutes(Date.now() - 100 * 86_400_000) } });
    await t.page.getByRole("button", { name: "Skip for now" }).click();
    expect(await t.page.evaluate(() => localStorage.getItem("test-reminder-dismissed"))).toBe("10");
    await t.page.reload();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    expect(await t.page.evaluate(() => localStorage.getItem("test-reminder-dismissed"))).toBe("9");
    expect(await t.page.getByRole("heading", { name: "Time for a check-up?" }).count()).toBe(0);
  });
});

describe("update prompt", () => {
  it("asks before installing a new page bundle, and Later lets the member through", async () => {
    const t = await open("/", {
      fake: {
        authState: "1001", routes,
        answers: {
          "plugin:hotswap|hotswap_check": { available: true, version: "1.1.0-ota.3.1767225600", notes: null },
          "plugin:hotswap|hotswap_current_version": { version: "1.0.6-ota.1" },
          "plugin:hotswap|hotswap_apply": "1.1.0-ota.3.1767225600",
        },
      },
    });
    await t.page.getByRole("heading", { name: "Update Available" }).waitFor();
    await t.page.getByText("Installed build 1.0.6").waitFor();
    await t.page.getByRole("button", { name: "Later" }).click();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    expect((await t.calls()).some((c) => c.cmd === "plugin:hotswap|hotswap_apply")).toBe(false);
  });

  it("installs on request and reloads", async () => {
    const t = await open("/", {
      fake: {
        authState: "1001", routes,
        answers: {
          "plugin:hotswap|hotswap_check": { available: true, version: "1.1.0-ota.3", notes: null },
          "plugin:hotswap|hotswap_apply": "1.1.0-ota.3",
        },
      },
    });
    await t.page.getByRole("button", { name: "Update now" }).click();
    await t.page.getByText("Update installed. Reloading…").waitFor();
    await t.page.getByText("Updated to version 1.1.0").waitFor();
    expect(await t.page.evaluate(() => localStorage.getItem("hotswap-just-updated-version"))).toBeNull();
  });
});

describe("celebrations", () => {
  it("shows the developer unlock until clicked, and the start of a Right Now session", async () => {
    const t = await open("/", { fake: { authState: "1001", routes } });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.page.evaluate(() => window.dispatchEvent(new Event("qv:developer-mode-unlocked")));
    const unlocked = t.page.getByRole("dialog", { name: "Sin Mode unlocked" });
    await unlocked.waitFor();
    await unlocked.click();
    await unlocked.waitFor({ state: "detached" });
    await t.page.evaluate(() => window.dispatchEvent(new Event("qv:right-now-session-started")));
    await t.page.getByText("You're out there now. Ready, willing and close by.").waitFor();
    // A keyboard closes it too, and the page stays where it was.
    await t.page.keyboard.press("Escape");
    await t.page.getByText("You're out there now. Ready, willing and close by.").waitFor({ state: "detached" });
    expect(new URL(t.page.url()).pathname).toBe("/");
  });
});
