import { describe, expect, it } from "vitest";
import { isProgramOutdated, readReleases, releaseCommit, releasePageUrl, releasesNewerThan, releaseVersion } from "./releases";
import { compareSemVer, isNewerVersion, parseSemVer } from "./semver";

describe("semantic versions", () => {
  it.each([
    ["1.0.6", "1.0.10", -1],
    ["1.0.0-alpha", "1.0.0", -1],
    ["1.0.0-alpha", "1.0.0-alpha.1", -1],
    ["1.0.0-alpha.beta", "1.0.0-beta", -1],
    ["1.0.0-beta.2", "1.0.0-beta.11", -1],
    ["1.0.0-rc.1", "1.0.0-alpha.9", 1],
    ["2.0.0+build.5", "2.0.0", 0],
  ])("%s against %s", (a, b, order) => {
    expect(compareSemVer(parseSemVer(a)!, parseSemVer(b)!)).toBe(order);
  });

  it("refuses what is not a version", () => {
    for (const text of ["1.0", "01.0.0", "1.0.0-", "v1.0.0", "1.0.0-01", ""]) expect(parseSemVer(text)).toBeNull();
    expect(isNewerVersion("1.0.7", "garbage")).toBe(false);
  });
});

describe("release list", () => {
  it("reads the version from the first word starting with v and the commit from the end of the name", () => {
    expect(releaseVersion("Tovix v2.1.0 (abc1234)")).toBe("2.1.0");
    expect(releaseVersion("v2.1.0-beta.1")).toBe("2.1.0-beta.1");
    expect(releaseVersion("Tovix version 2 v3.0.0")).toBeNull();
    expect(releaseVersion("Tovix 2.1.0")).toBeNull();
    expect(releaseCommit("Tovix v2.1.0 (abc1234)")).toBe("abc1234");
    expect(releaseCommit("Tovix v2.1.0 (ABC1234)")).toBeNull();
    expect(releaseCommit("Tovix v2.1.0 (abc12)")).toBeNull();
  });

  const list = [
    { name: "Tovix v1.0.6", published_at: "2026-01-01T00:00:00Z" },
    { name: "Tovix v1.2.0 (0123abcd)", published_at: "2026-03-01T00:00:00Z", html_url: "https://updates.test/r/1.2.0" },
    { name: "Tovix v1.1.0" },
    { name: "Tovix v1.3.0-rc.1", prerelease: true },
    { name: "Tovix v9.0.0", draft: true },
    { name: "not a release" },
  ];

  it("takes the greatest release that is not a draft, prereleases off the stable channel only", () => {
    const stable = readReleases(list, false);
    expect(stable.releases.map((r) => r.version)).toEqual(["1.2.0", "1.1.0", "1.0.6"]);
    expect(stable.latest).toEqual({ version: "1.2.0", publishedAt: Date.UTC(2026, 2, 1), htmlUrl: "https://updates.test/r/1.2.0", commit: "0123abcd" });
    expect(readReleases(list, true).latest?.version).toBe("1.3.0-rc.1");
    expect(releasesNewerThan(stable, "1.0.6")).toBe(2);
  });

  it("counts a known-bad or older program as outdated, and nothing when the list has no release", () => {
    const latest = readReleases(list, false).latest;
    expect(isProgramOutdated("1.0.6", latest)).toBe(true);
    expect(isProgramOutdated("1.2.0", latest)).toBe(false);
    expect(isProgramOutdated("1.2.1-rc.1", latest)).toBe(false);
    expect(isProgramOutdated("1.0.6", null)).toBe(false);
    expect(isProgramOutdated("5.2.0", null)).toBe(true);
  });

  it("opens a release page only on a trusted https host, else the update host's root", () => {
    const at = (htmlUrl: string | null) => releasePageUrl({ version: "1.2.0", publishedAt: null, commit: null, htmlUrl }, "https://updates.test", ["https://code.test"]);
    expect(at("https://updates.test/r/1.2.0")).toBe("https://updates.test/r/1.2.0");
    expect(at("https://code.test/o/r/releases/1.2.0")).toBe("https://code.test/o/r/releases/1.2.0");
    expect(at("https://elsewhere.test/r")).toBe("https://updates.test/");
    expect(at("http://updates.test/r")).toBe("https://updates.test/");
    expect(at("javascript:alert(1)")).toBe("https://updates.test/");
    expect(at(null)).toBe("https://updates.test/");
  });
});
