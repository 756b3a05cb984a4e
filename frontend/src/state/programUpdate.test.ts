import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readReleases, type ReleaseInfo } from "../lib/releases";
import { MemoryStorage } from "../testing/memoryStorage";
import { checkProgramAtStart, contributorChannel, manualCheck, outdatedScreen, switchChannel, updateChannel, dismissOutdatedScreen } from "./programUpdate";
import { UpdateClient } from "./updateClient";

const NEWER: ReleaseInfo = readReleases([{ name: "Tovix v2.0.0" }, { name: "Tovix v1.0.6" }], false);
const SAME: ReleaseInfo = readReleases([{ name: "Tovix v1.0.6" }], false);

let calls: { cmd: string; args?: Record<string, unknown> }[];
let answers: Record<string, unknown>;
const invoke = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
  calls.push({ cmd, args });
  const answer = cmd in answers ? answers[cmd] : null;
  if (answer instanceof Error) throw answer;
  return answer as T;
};

beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  calls = [];
  answers = { "plugin:app|version": "1.0.6", app_commit_hash: "abc1234", "plugin:hotswap|hotswap_check": { available: false } };
  outdatedScreen.set(null);
});
afterEach(() => vi.unstubAllGlobals());

describe("the program against its releases at start", () => {
  const start = (lookup: () => Promise<ReleaseInfo>, startupCheckDone: Promise<void> = Promise.resolve()) =>
    checkProgramAtStart({ invoke, lookup, startupCheckDone, waitMs: 50 });

  it("opens the screen for an older program and, once dismissed, stays away for five loads", async () => {
    expect(await start(async () => NEWER)).toBe(true);
    expect(outdatedScreen.get()).toMatchObject({ manual: false, program: { version: "1.0.6", commit: "abc1234" } });
    dismissOutdatedScreen();
    expect(localStorage.getItem("outdated-version-dismissed-1.0.6")).toBe("5");
    const shown: boolean[] = [];
    for (let load = 0; load < 5; load++) shown.push(await start(async () => NEWER));
    expect(shown).toEqual([false, false, false, false, true]);
  });

  it.each([
    ["the program is the latest", async () => SAME],
    ["the lookup fails", async () => { throw new Error("Release lookup failed (503)"); }],
  ])("stays closed when %s", async (_, lookup) => {
    expect(await start(lookup)).toBe(false);
    expect(outdatedScreen.get()).toBeNull();
  });

  it("with update checks off never looks", async () => {
    localStorage.setItem("update-checks-enabled", "false");
    const lookup = vi.fn(async () => NEWER);
    expect(await start(lookup)).toBe(false);
    expect(lookup).not.toHaveBeenCalled();
  });

  it("waits for the start-up bundle check, but no longer than its limit", async () => {
    let finish!: () => void;
    const done = new Promise<void>((resolve) => (finish = resolve));
    const pending = checkProgramAtStart({ invoke, lookup: async () => NEWER, startupCheckDone: done, waitMs: 60_000 });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(outdatedScreen.get()).toBeNull();
    finish();
    expect(await pending).toBe(true);
    expect(await start(async () => NEWER, new Promise(() => undefined))).toBe(true);
  });
});

describe("the member's own check", () => {
  const client = () => new UpdateClient(invoke, () => undefined);

  it.each([
    { name: "a newer program opens the program screen", releases: NEWER, check: { available: true, version: "1.0.6-ota.2" }, kind: "program" },
    { name: "a bundle becomes the pending update", releases: SAME, check: { available: true, version: "1.0.6-ota.2" }, kind: "pending" },
    { name: "a bundle needing a new program shows its notes", releases: SAME, check: { available: true, version: "2.0.0-ota.1", notes: "Needs 2.0 [BINARY_REQUIRED]" }, kind: "incompatible" },
    { name: "nothing new is the latest", releases: SAME, check: { available: false }, kind: "latest" },
    { name: "a failed lookup without bundle news fails", releases: new Error("Release lookup failed (500)"), check: { available: false }, kind: "failed" },
    { name: "a failed bundle check fails", releases: SAME, check: new Error("HTTP 503: update check failed"), kind: "failed" },
  ])("$name", async ({ releases, check, kind }) => {
    answers["plugin:hotswap|hotswap_check"] = check;
    const c = client();
    const outcome = await manualCheck(c, invoke, async () => {
      if (releases instanceof Error) throw releases;
      return releases;
    });
    expect(outcome.kind).toBe(kind);
    if (kind === "pending") expect(c.pending.get()).toEqual({ version: "1.0.6-ota.2", notes: null, autoStart: false });
    if (kind === "incompatible") expect(outcome).toEqual({ kind, notes: "Needs 2.0" });
    if (kind === "program") expect(outdatedScreen.get()?.manual).toBe(true);
  });

  it("switches the channel: configures it, checks, and installs what it finds at once", async () => {
    answers["plugin:hotswap|hotswap_check"] = { available: true, version: "1.0.6-ota.9" };
    const c = client();
    expect(await switchChannel(c, invoke, "development")).toEqual({ kind: "pending" });
    expect(calls.map((x) => x.cmd)).toEqual(["plugin:hotswap|hotswap_configure", "plugin:hotswap|hotswap_check"]);
    expect(calls[0].args).toEqual({ channel: "development" });
    expect(c.pending.get()?.autoStart).toBe(true);
    expect(updateChannel()).toBe("development");
    await expect(switchChannel(c, invoke, "Development")).rejects.toThrow();
  });

  it("reads contributor handles lower-cased and a stored upper-case channel as the stable one", () => {
    expect(contributorChannel("  Alex_9 ")).toBe("contrib-alex_9");
    expect(contributorChannel("a b")).toBeNull();
    expect(contributorChannel("")).toBeNull();
    localStorage.setItem("hotswap-channel", "contrib-Alex");
    expect(updateChannel()).toBe("main");
  });
});
