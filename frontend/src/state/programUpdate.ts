import { countDownDismissal, dismissFor } from "../lib/dismissal";
import { CODE_HOST_REPOSITORY } from "../lib/appInfo";
import { buildsDiffer, COMPARE_PAGE, isProgramOutdated, readCompare, readReleases, type Changes, type ReleaseEntry, type ReleaseInfo } from "../lib/releases";
import type { OutsideFetch } from "../native/outsideFetch";
import { readKey, readSwitch, writeKey } from "../lib/storage";
import { createStore } from "../lib/store";
import { logger } from "./logger";
import { loadServerConfig, serverConfig } from "./serverConfig";
import type { Invoke, UpdateClient } from "./updateClient";

// The running program against the published releases (the outdated-program
// screen), and the member's own checks and channel switches from settings.

export const CHANNEL_KEY = "hotswap-channel";
export const CHECKS_KEY = "update-checks-enabled";
const DISMISS_LOADS = 5;
const START_CHECK_WAIT_MS = 30_000;
const CHANNEL = /^(main|development|contrib-[a-z0-9_-]{1,32})$/;

export function updateChannel(): string {
  const stored = readKey(CHANNEL_KEY);
  return stored !== null && CHANNEL.test(stored) ? stored : "main";
}

export function updateChecksEnabled(): boolean {
  return readSwitch(CHECKS_KEY);
}

export function updateHostOrigin(): string {
  return serverConfig.get().outside.updateHost;
}

/** The release list of the update host; prereleases count off the stable channel only. */
export async function lookupReleases(channel: string, signal?: AbortSignal): Promise<ReleaseInfo> {
  await loadServerConfig();
  // Without the program's configuration the page cannot tell which host a build trusts.
  if (serverConfig.get().apiBase === "") throw new Error("Release lookup: no server configuration");
  const response = await fetch(`${updateHostOrigin()}/releases/releases.json`, { headers: { Accept: "application/vnd.github+json" }, signal });
  if (!response.ok) throw new Error(`Release lookup failed (${response.status})`);
  const body: unknown = await response.json().catch(() => null);
  if (!Array.isArray(body)) throw new Error("Release lookup: unexpected response");
  return readReleases(body as ReleaseEntry[], channel !== "main");
}

/** The commits between two builds, from the code host's comparison of the program's repository. */
export async function loadChanges(from: string, to: string, signal?: AbortSignal, fetchFrom: OutsideFetch = (url, init) => fetch(url, init)): Promise<Changes> {
  if (!buildsDiffer(from, to)) return { commits: [], more: 0 };
  await loadServerConfig();
  const url = `${serverConfig.get().outside.codeHostApi}/repos/${CODE_HOST_REPOSITORY}/compare/${from}...${to}?per_page=${COMPARE_PAGE}`;
  const response = await fetchFrom(url, { method: "GET", headers: { Accept: "application/vnd.github+json" }, signal });
  if (response.status < 200 || response.status > 299) throw new Error(`Compare failed (${response.status})`);
  const changes = readCompare(await Promise.resolve(response.json()).catch(() => null));
  if (!changes) throw new Error("Compare: unexpected response");
  return changes;
}

export interface ProgramBuild {
  version: string;
  commit: string | null;
}

export async function programBuild(invoke: Invoke): Promise<ProgramBuild> {
  const [version, commit] = await Promise.all([
    invoke<unknown>("plugin:app|version").catch(() => ""),
    invoke<unknown>("app_commit_hash").catch(() => null),
  ]);
  return { version: typeof version === "string" ? version : "", commit: typeof commit === "string" && commit !== "" ? commit : null };
}

export interface OutdatedScreen {
  info: ReleaseInfo;
  program: ProgramBuild;
  /** Opened by the member's own check rather than at start. */
  manual: boolean;
}

/** The outdated-program screen while it is open. */
export const outdatedScreen = createStore<OutdatedScreen | null>(null);

export function dismissOutdatedScreen(): void {
  const open = outdatedScreen.get();
  if (open) dismissFor(`outdated-version-dismissed-${open.program.version}`, DISMISS_LOADS);
  outdatedScreen.set(null);
}

export interface ProgramCheckDeps {
  invoke: Invoke;
  lookup?: (channel: string) => Promise<ReleaseInfo>;
  /** Resolves once the start-up bundle check has finished. */
  startupCheckDone: Promise<void>;
  waitMs?: number;
}

/**
 * Once per page load: shows the outdated-program screen when the program is
 * older than the latest release (or known bad), unless checks are off or the
 * member dismissed it for this version within the last loads.
 */
export async function checkProgramAtStart({ invoke, lookup = lookupReleases, startupCheckDone, waitMs = START_CHECK_WAIT_MS }: ProgramCheckDeps): Promise<boolean> {
  if (!updateChecksEnabled()) return false;
  const program = await programBuild(invoke);
  if (!countDownDismissal(`outdated-version-dismissed-${program.version}`)) return false;
  const info = await lookup(updateChannel()).catch((error) => {
    logger.warn("[hotswap] release lookup failed:", error);
    return { releases: [], latest: null } satisfies ReleaseInfo;
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([startupCheckDone, new Promise<void>((resolve) => (timer = setTimeout(resolve, waitMs)))]);
  clearTimeout(timer);
  if (!isProgramOutdated(program.version, info.latest)) return false;
  outdatedScreen.set({ info, program, manual: false });
  return true;
}

export type ManualCheckOutcome =
  | { kind: "program" }
  | { kind: "pending" }
  | { kind: "incompatible"; notes: string | null }
  | { kind: "latest" }
  | { kind: "failed"; error: unknown };

/** "Check for Updates": the release list and a bundle check together. */
export async function manualCheck(client: UpdateClient, invoke: Invoke, lookup = lookupReleases): Promise<ManualCheckOutcome> {
  const [releases, bundle, program] = await Promise.all([
    lookup(updateChannel()).then((info) => ({ info }), (error: unknown) => ({ error })),
    client.check().then((result) => ({ result }), (error: unknown) => ({ error })),
    programBuild(invoke),
  ]);
  if ("info" in releases && releases.info.latest && isProgramOutdated(program.version, releases.info.latest)) {
    outdatedScreen.set({ info: releases.info, program, manual: true });
    return { kind: "program" };
  }
  if ("error" in bundle) return { kind: "failed", error: bundle.error };
  const { result } = bundle;
  if (result.available && result.version && !result.requiresBinaryUpdate) {
    client.pending.set({ version: result.version, notes: result.notes, autoStart: client.autoInstall() });
    return { kind: "pending" };
  }
  if (result.available && result.requiresBinaryUpdate) return { kind: "incompatible", notes: result.notes };
  if ("error" in releases) return { kind: "failed", error: releases.error };
  return { kind: "latest" };
}

export type SwitchOutcome = { kind: "pending" } | { kind: "incompatible"; notes: string | null } | { kind: "switched" };

/** Stores and configures another channel, then checks it; an update found there installs at once. */
export async function switchChannel(client: UpdateClient, invoke: Invoke, channel: string): Promise<SwitchOutcome> {
  if (!CHANNEL.test(channel)) throw new Error(`not an update channel: ${channel}`);
  writeKey(CHANNEL_KEY, channel);
  await invoke("plugin:hotswap|hotswap_configure", { channel });
  const result = await client.check();
  if (result.available && result.requiresBinaryUpdate) return { kind: "incompatible", notes: result.notes };
  if (result.available && result.version) {
    client.pending.set({ version: result.version, notes: result.notes, autoStart: true });
    return { kind: "pending" };
  }
  return { kind: "switched" };
}

/** A contributor's handle as typed: trimmed and lower-cased, or null when it cannot name a channel. */
export function contributorChannel(handle: string): string | null {
  const name = `contrib-${handle.trim().toLowerCase()}`;
  return CHANNEL.test(name) ? name : null;
}
