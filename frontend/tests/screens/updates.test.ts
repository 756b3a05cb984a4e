import { describe, expect, it } from "vitest";
import { compareAnswer, SEEDED_HISTORY, type CodeHostCommit } from "../../../tests/fake-service/routes/codehost.ts";
import { baseRoutes as routes, checkedPages, type PageOptions, type PageUnderTest } from "./harness";

const pages = checkedPages();
const { open } = pages;

const RELEASES = "**/releases/releases.json";
const newerRelease = [
  { name: "Tovix v1.0.6 (1234567)", published_at: "2026-02-01T00:00:00Z", html_url: "https://elsewhere.test/release" },
  { name: "Tovix v1.0.5", published_at: "2026-01-01T00:00:00Z" },
  { name: "Tovix v1.0.4", published_at: "2025-12-01T00:00:00Z" },
];

// A signed-in member whose program (1.0.4) finds this release list on the update host.
function member(answers: Record<string, unknown> = {}, releases: unknown = [], extra: PageOptions = {}, status = 200): PageOptions {
  return { ...extra, fake: { authState: "1001", routes, answers }, fulfil: { [RELEASES]: { status, body: releases } } };
}

describe("outdated program", () => {
  it("stands in front of the screens for a program older than the latest release, and Later keeps it away", async () => {
    const t = await open("/", member({}, newerRelease));
    await t.page.getByText("This version no longer receives over-the-air updates. Install the latest one to keep getting new features and fixes.").waitFor();
    await t.page.getByText("2 releases newer").waitFor();
    // The release page is on a host the program does not trust: the update host's root opens instead.
    await t.page.getByRole("button", { name: "Get 1.0.6" }).click();
    await expect.poll(async () => (await t.calls()).find((c) => c.cmd === "plugin:opener|open_url")?.args).toEqual({ url: `${pages.origin}/` });
    await t.page.getByRole("button", { name: "Later" }).click();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    expect(await t.page.evaluate(() => localStorage.getItem("outdated-version-dismissed-1.0.4"))).toBe("5");
    await t.page.reload();
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    expect(await t.page.getByRole("button", { name: "Get 1.0.6" }).count()).toBe(0);
  });

  it.each([
    { name: "with update checks off", options: member({}, newerRelease, { storage: { "update-checks-enabled": "false" } }) },
    { name: "when the lookup fails", options: member({}, newerRelease, {}, 503) },
  ])("never shows $name", async ({ options }) => {
    const t = await open("/", options);
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.page.waitForTimeout(300);
    expect(await t.page.getByRole("button", { name: "Get 1.0.6" }).count()).toBe(0);
  });
});

describe("what changed since the running program", () => {
  const short = (commit: CodeHostCommit) => commit.sha.slice(0, 7);
  // A program built at `from` meets a release built at `to`; the code host answers from `history`.
  async function outdated(from: string, to: string | null, history: CodeHostCommit[] = SEEDED_HISTORY, status = 200): Promise<{ t: PageUnderTest; asked: { url: string; accept: string | undefined }[] }> {
    const config = {
      apiBase: "https://127.0.0.1/api/v1", mediaBase: "https://127.0.0.1/media", fcm: null,
      outside: { updateHost: pages.origin, codeHostApi: `${pages.origin}/code-host` },
    };
    const releases = [{ name: `Tovix v1.0.9${to ? ` (${to})` : ""}`, published_at: "2026-02-01T00:00:00Z" }, { name: "Tovix v1.0.4" }];
    const t = await open("/", member({ app_commit_hash: from, get_server_config: config }, releases));
    const asked: { url: string; accept: string | undefined }[] = [];
    await t.context.route("**/code-host/repos/**", async (route) => {
      const url = new URL(route.request().url());
      asked.push({ url: url.pathname + url.search, accept: route.request().headers().accept });
      const range = url.pathname.split("/compare/")[1];
      const answer = status === 200 ? compareAnswer(pages.origin, history, "tovix", "desktop", decodeURIComponent(range), url.searchParams.get("per_page")) : { status, body: {} };
      await route.fulfill({ status: answer.status, contentType: "application/json", body: JSON.stringify(answer.body) });
    });
    await t.page.getByText("This version no longer receives over-the-air updates. Install the latest one to keep getting new features and fixes.").waitFor();
    return { t, asked };
  }

  it("lists the commits between the builds newest first without merges, each opening its page", async () => {
    const [first, , , , last] = SEEDED_HISTORY;
    const { t, asked } = await outdated(short(first), short(last));
    await t.page.getByRole("button", { name: "See what's changed" }).click();
    const rows = t.page.getByRole("list", { name: "Changes" }).getByRole("button");
    await rows.first().waitFor();
    expect(await rows.allTextContents()).toEqual([
      "Release 1.0.9abcdef0 · Robin Vale · Feb 1, 2026",
      "Updates: list what changed between two builds5d2b7f0 · Sam Okafor · Jan 20, 2026",
      "Albums: show who an album is shared with by name8b0d4e1 · Robin Vale · Jan 12, 2026",
    ]);
    expect(asked).toEqual([{ url: `/code-host/repos/tovix/desktop/compare/${short(first)}...${short(last)}?per_page=250`, accept: "application/vnd.github+json" }]);
    await rows.nth(1).click();
    await expect.poll(async () => (await t.calls()).filter((c) => c.cmd === "plugin:opener|open_url").map((c) => c.args))
      .toEqual([{ url: `https://code.tovix.com/tovix/desktop/commit/${SEEDED_HISTORY[3].sha}` }]);
    await t.screenshot("update-changes");
  });

  it("says how many more the code host holds past the 250 it lists", async () => {
    const history = Array.from({ length: 262 }, (_, i) => ({ sha: (i + 1).toString(16).padStart(7, "0").padEnd(40, "a"), message: `Change ${i}`, author: "Robin Vale", date: "2026-01-01T00:00:00Z" }));
    const { t } = await outdated(short(history[0]), short(history[261]), history);
    await t.page.getByRole("button", { name: "See what's changed" }).click();
    await t.page.getByText("11 more on code.tovix.com").waitFor();
    expect(await t.page.getByRole("list", { name: "Changes" }).getByRole("button").count()).toBe(250);
  });

  it.each([
    { name: "the code host fails", status: 503, from: "3f1c2a9", to: "abcdef0", text: "The changes couldn't be loaded. You can still see them on code.tovix.com." },
    { name: "nothing lies between the builds", status: 200, from: "abcdef0", to: "3f1c2a9", text: "No new commits between these builds." },
  ])("tells when $name and offers the comparison on the code host", async ({ status, from, to, text }) => {
    const { t } = await outdated(from, to, SEEDED_HISTORY, status);
    await t.page.getByRole("button", { name: "See what's changed" }).click();
    await t.page.getByText(text).waitFor();
    await t.page.getByRole("button", { name: "Open on code.tovix.com" }).click();
    await expect.poll(async () => (await t.calls()).find((c) => c.cmd === "plugin:opener|open_url")?.args)
      .toEqual({ url: `https://code.tovix.com/tovix/desktop/compare/${from}...${to}` });
  });

  it.each([
    { name: "the release names no commit", from: "3f1c2a9", to: null },
    { name: "one build's commit starts the other's", from: "abcdef0", to: "abcdef0123" },
  ])("offers no list when $name", async ({ from, to }) => {
    const { t, asked } = await outdated(from, to);
    await t.page.getByRole("button", { name: "Get 1.0.9" }).waitFor();
    expect(await t.page.getByRole("button", { name: "See what's changed" }).count()).toBe(0);
    expect(asked).toEqual([]);
  });
});

describe("updates in settings", () => {
  it("shows both versions, and a check that finds a bundle installs it and reloads into it", async () => {
    const t = await open("/settings", member({
      "plugin:hotswap|hotswap_check": { available: false },
      "plugin:hotswap|hotswap_apply": "1.0.7-ota.8.1767225600",
    }, [{ name: "Tovix v1.0.4" }], { storage: { "hotswap-auto-update": "true" } }));
    await t.page.getByText("App 1.0.4 (0000000) · Frontend 1.0.6 (b7a4f69)").waitFor();
    await t.page.evaluate(() => {
      const fake = (window as unknown as { __fake: { options: { answers: Record<string, unknown> } } }).__fake;
      fake.options.answers["plugin:hotswap|hotswap_check"] = { available: true, version: "1.0.7-ota.8.1767225600", notes: null };
    });
    await t.page.getByRole("button", { name: "Check for Updates" }).click();
    // Auto-install is on: the prompt installs at once and the page reloads into the new bundle.
    const toast = t.page.locator(".toast").filter({ hasText: "Updated to version 1.0.7" });
    await toast.waitFor();
    expect(await toast.textContent()).toMatch(/^Updated to version 1\.0\.7\nCommit b7a4f69 · .+ · /);
  });

  it.each([
    { name: "nothing new", check: { available: false }, text: "You already have the latest version." },
    { name: "a bundle for a newer program", check: { available: true, version: "2.0.0-ota.1", notes: "[BINARY_REQUIRED]" }, text: "This build is no longer compatible. Please download and install the latest version." },
  ])("says so when the check finds $name", async ({ check, text }) => {
    const t = await open("/settings", member({ "plugin:hotswap|hotswap_check": check }, [{ name: "Tovix v1.0.4" }]));
    await t.page.getByRole("button", { name: "Check for Updates" }).click();
    await t.page.getByRole("status").filter({ hasText: text }).waitFor();
  });

  it("shows the updater's own words when the check fails", async () => {
    const t = await open("/settings", { ...member({}, [{ name: "Tovix v1.0.4" }]), fake: { authState: "1001", routes, failures: { "plugin:hotswap|hotswap_check": "HTTP 503: update check failed" } } });
    await t.page.getByRole("button", { name: "Check for Updates" }).click();
    await t.page.getByRole("alert").filter({ hasText: "HTTP 503: update check failed" }).waitFor();
  });

  it("switches to a contributor's channel and reloads when it has nothing yet", async () => {
    const t = await open("/settings", member({}, [{ name: "Tovix v1.0.4" }]));
    await t.page.getByLabel("Contributor Channel").fill("Bad Handle");
    await t.page.getByRole("button", { name: "Switch" }).click();
    await t.page.getByText("Enter a valid contributor code (letters, numbers, _ or -).").waitFor();
    await t.page.getByLabel("Contributor Channel").fill(" Alex ");
    const reloaded = t.page.waitForEvent("load");
    await t.page.getByRole("button", { name: "Switch" }).click();
    await t.page.getByText("Switched to alex's channel. No update available yet.").waitFor();
    await reloaded;
    // The new document starts on the chosen channel.
    const configured = async () => (await t.calls()).filter((c) => c.cmd === "plugin:hotswap|hotswap_configure").map((c) => c.args);
    await expect.poll(configured).toEqual([{ channel: "contrib-alex" }]);
    expect(await t.page.evaluate(() => localStorage.getItem("hotswap-channel"))).toBe("contrib-alex");
  });
});

describe("after a program update", () => {
  it("names the new program version and its commit once", async () => {
    const t = await open("/", member({}, [], { storage: { "qv-last-native-version": "1.0.3" } }));
    const toast = t.page.locator(".toast").filter({ hasText: "Updated to version 1.0.4" });
    await toast.waitFor();
    expect(await toast.textContent()).toBe("Updated to version 1.0.4\nCommit 0000000");
    expect(await t.page.evaluate(() => localStorage.getItem("qv-last-native-version"))).toBe("1.0.4");
  });
});
