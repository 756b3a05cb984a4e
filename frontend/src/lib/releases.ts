import { compareSemVer, parseSemVer } from "./semver";

// The program's published releases as the update host lists them, and
// whether the running program is behind them.

export interface ReleaseEntry {
  name?: unknown;
  html_url?: unknown;
  draft?: unknown;
  prerelease?: unknown;
  published_at?: unknown;
}

export interface Release {
  version: string;
  publishedAt: number | null;
  htmlUrl: string | null;
  commit: string | null;
}

export interface ReleaseInfo {
  /** Newest first. */
  releases: Release[];
  latest: Release | null;
}

/** Versions that count as outdated whatever the list says. */
export const KNOWN_BAD_VERSIONS = ["0.5.0", "0.5.1", "0.5.2", "0.5.3", "0.5.4", "5.0.0", "5.1.0", "5.2.0", "5.3.0", "5.4.0"];

/** The first word of the name that starts with "v", without it, when that is a semantic version. */
export function releaseVersion(name: string): string | null {
  const word = name.split(/\s+/).find((w) => w.startsWith("v"));
  if (word === undefined) return null;
  const version = word.slice(1);
  return parseSemVer(version) ? version : null;
}

/** The build commit a name ends with in parentheses. */
export function releaseCommit(name: string): string | null {
  return /\(([0-9a-f]{7,40})\)$/.exec(name)?.[1] ?? null;
}

/** The usable releases of a list, newest first; prereleases only when asked for, drafts never. */
export function readReleases(list: ReleaseEntry[], withPrereleases: boolean): ReleaseInfo {
  const releases: Release[] = [];
  for (const entry of list) {
    if (!entry || typeof entry !== "object" || entry.draft === true) continue;
    if (entry.prerelease === true && !withPrereleases) continue;
    const name = typeof entry.name === "string" ? entry.name : "";
    const version = releaseVersion(name);
    if (!version) continue;
    const published = typeof entry.published_at === "string" ? Date.parse(entry.published_at) : NaN;
    releases.push({
      version,
      publishedAt: Number.isNaN(published) ? null : published,
      htmlUrl: typeof entry.html_url === "string" ? entry.html_url : null,
      commit: releaseCommit(name),
    });
  }
  releases.sort((a, b) => compareSemVer(parseSemVer(b.version)!, parseSemVer(a.version)!));
  return { releases, latest: releases[0] ?? null };
}

/** A known-bad version, or one lower than the latest release. */
export function isProgramOutdated(program: string, latest: Release | null): boolean {
  if (KNOWN_BAD_VERSIONS.includes(program)) return true;
  const running = parseSemVer(program);
  const newest = latest ? parseSemVer(latest.version) : null;
  return running !== null && newest !== null && compareSemVer(running, newest) < 0;
}

/** How many listed releases are newer than the program. */
export function releasesNewerThan(info: ReleaseInfo, program: string): number {
  const running = parseSemVer(program);
  if (!running) return info.releases.length;
  return info.releases.filter((r) => compareSemVer(parseSemVer(r.version)!, running) > 0).length;
}

/**
 * Where "Get" leads: the release page when it is an https address on one of
 * the trusted hosts (the list comes from outside), else the update host's root.
 */
export function releasePageUrl(release: Release | null, updateOrigin: string, trustedOrigins: string[]): string {
  const root = `${updateOrigin}/`;
  if (!release?.htmlUrl) return root;
  try {
    const url = new URL(release.htmlUrl);
    return url.protocol === "https:" && [updateOrigin, ...trustedOrigins].includes(url.origin) ? url.href : root;
  } catch {
    return root;
  }
}

/** One commit between two builds, as the changes list shows it. */
export interface ChangeCommit {
  sha: string;
  /** The first line of its message. */
  title: string;
  author: string | null;
  date: number | null;
}

export interface Changes {
  /** Newest first, merges left out. */
  commits: ChangeCommit[];
  /** Commits the answer did not list. */
  more: number;
}

/** The most commits one comparison lists. */
export const COMPARE_PAGE = 250;

const COMMIT = /^[0-9a-f]{7,40}$/;

/** Whether there is a list of changes between two builds: both known, different, neither a prefix of the other. */
export function buildsDiffer(from: string | null, to: string | null): boolean {
  if (!from || !to || !COMMIT.test(from) || !COMMIT.test(to)) return false;
  return !from.startsWith(to) && !to.startsWith(from);
}

const record = (value: unknown): Record<string, unknown> => (typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {});

/** The code host's comparison answer (oldest first) as the changes list, or null when it is not one. */
export function readCompare(body: unknown): Changes | null {
  const answer = record(body);
  if (!Array.isArray(answer.commits)) return null;
  const commits: ChangeCommit[] = [];
  for (const entry of answer.commits) {
    const item = record(entry);
    const sha = typeof item.sha === "string" ? item.sha.toLowerCase() : "";
    if (!COMMIT.test(sha) || (Array.isArray(item.parents) && item.parents.length > 1)) continue;
    const commit = record(item.commit);
    const author = record(commit.author);
    const message = typeof commit.message === "string" ? commit.message : "";
    const name = typeof author.name === "string" && author.name.trim() !== "" ? author.name
      : typeof record(item.author).login === "string" ? (record(item.author).login as string) : null;
    const date = typeof author.date === "string" ? Date.parse(author.date) : NaN;
    commits.push({ sha, title: message.split("\n")[0].trim(), author: name, date: Number.isNaN(date) ? null : date });
  }
  const total = typeof answer.total_commits === "number" ? answer.total_commits : answer.commits.length;
  return { commits: commits.reverse(), more: Math.max(0, total - answer.commits.length) };
}

/** The comparison and commit pages on the code host's site, made here rather than taken from the answer. */
export function comparePageUrl(webOrigin: string, repository: string, from: string, to: string): string {
  return `${webOrigin}/${repository}/compare/${from}...${to}`;
}

export function commitPageUrl(webOrigin: string, repository: string, sha: string): string {
  return `${webOrigin}/${repository}/commit/${sha}`;
}
