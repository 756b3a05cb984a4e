import { describe, expect, it } from "vitest";
import { chatVideoLimit, expiringAllowance, isUsedUp, UNLIMITED, type Entitlement } from "./allowance";
import { UploadProgress } from "./progress";
import { reencodeTarget } from "./reencodeTarget";
import { localMediaUri } from "./mediaUri";
import { thumbnailQuery } from "./thumbnail";

describe("expiringAllowance", () => {
  const on = { key: "chat.expiringImages.enabled", enabled: true };
  it.each<[string, Entitlement[], { total: number; available: number }]>([
    ["remaining above the limit shows the limit", [on, { key: "chat.expiringImages.perDay", limit: 5, remaining: 9 }], { total: 5, available: 5 }],
    ["negative remaining shows 0", [on, { key: "chat.expiringImages.perDay", limit: 5, remaining: -2 }], { total: 5, available: 0 }],
    ["no enabled key gives nothing, though the quota is there", [{ key: "chat.expiringImages.perDay", limit: 5, remaining: 3 }], { total: 0, available: 0 }],
    ["not enabled gives nothing", [{ ...on, enabled: false }], { total: 0, available: 0 }],
    ["enabled without a quota is unlimited", [on], { total: UNLIMITED, available: UNLIMITED }],
    ["an unlimited quota is unlimited", [on, { key: "chat.expiringImages.perDay", unlimited: true, limit: 3, remaining: 0 }], { total: UNLIMITED, available: UNLIMITED }],
  ])("%s", (_name, items, expected) => {
    expect(expiringAllowance(items, "pics")).toEqual(expected);
  });

  it("is used up only when limited and empty", () => {
    expect(isUsedUp({ total: 5, available: 0 })).toBe(true);
    expect(isUsedUp({ total: UNLIMITED, available: 0 })).toBe(false);
    expect(isUsedUp({ total: 5, available: 1 })).toBe(false);
  });

  it.each<[string, Entitlement[], number | null]>([
    ["a positive limit", [{ key: "chat.video.maxDurationMs", limit: 60_000 }], 60_000],
    ["unlimited", [{ key: "chat.video.maxDurationMs", unlimited: true, limit: 5 }], Infinity],
    ["no limit field", [{ key: "chat.video.maxDurationMs", limit: null }], Infinity],
    ["a zero limit", [{ key: "chat.video.maxDurationMs", limit: 0 }], null],
    ["missing", [], null],
  ])("chat video limit: %s", (_name, items, expected) => {
    expect(chatVideoLimit(items)).toBe(expected);
  });
});

describe("reencodeTarget", () => {
  it.each([
    ["landscape 1080p fits 1280 x 720", 1920, 1080, 0, 1280, 720],
    ["a quarter turn swaps the sides", 1920, 1080, 90, 720, 1280],
    ["never enlarged", 640, 360, 0, 640, 360],
    ["odd sides become even", 641, 361, 180, 640, 360],
    ["tiny stays at least 2", 1, 1, 0, 2, 2],
    ["portrait 1080 x 1920 at 270", 1080, 1920, 270, 1280, 720],
  ])("%s", (_name, w, h, rotation, ew, eh) => {
    expect(reencodeTarget(w, h, rotation)).toEqual({ width: ew, height: eh });
  });
});

describe("UploadProgress", () => {
  it("maps phases to their bands and never goes down", () => {
    const seen: number[] = [];
    const progress = new UploadProgress(false, (p) => seen.push(Math.round(p.percent)));
    progress.set("preparing", 0.5);
    progress.set("preparing", 1);
    progress.native({ phase: "editing", sent: 0, total: 0 });
    progress.native({ phase: "uploading", sent: 0, total: 0 });
    progress.native({ phase: "uploading", sent: 50, total: 100 });
    progress.set("preparing", 0);
    expect(seen).toEqual([8, 15, 18, 20, 60, 60]);
    expect(new UploadProgress(true).set("converting", 0.5).percent).toBeCloseTo(31.5);
  });
});

describe("local media URIs", () => {
  it("encodes folder, name and type", () => {
    const uri = localMediaUri("image", "media-101", "0123456789abcdef0123456789abcdef", "image/jpeg");
    expect(uri.startsWith("qvmedia://localhost/l")).toBe(true);
    expect(atob(uri.slice("qvmedia://localhost/l".length).replace(/-/g, "+").replace(/_/g, "/")))
      .toBe("media-101/0123456789abcdef0123456789abcdef|image/jpeg");
    expect(localMediaUri("video", "media", "ab", "not a type")).toBe(`qvmedia://localhost/m${btoa("media/ab").replace(/=+$/, "")}`);
  });
});

describe("thumbnailQuery", () => {
  it.each([
    ["landscape: the centred square", 400, 300, undefined, "300,50,350,0"],
    ["portrait with an odd spare height", 300, 401, undefined, "350,0,300,50"],
    ["a selection in fractions", 1000, 500, { x: 0.1, y: 0.2, width: 0.5, height: 0.6 }, "400,100,600,100"],
    ["a selection past the edge is clamped", 100, 100, { x: 0.5, y: -0.2, width: 0.8, height: 0.5 }, "30,50,100,0"],
  ])("%s", (_name, w, h, crop, expected) => {
    expect(thumbnailQuery(w, h, crop)).toBe(expected);
  });
});
