import { describe, expect, it } from "vitest";
import { createQueryClient, NEVER } from "./queryOptions";

describe("query cache settings", () => {
  const client = createQueryClient();

  it("uses the page defaults for unlisted keys", () => {
    expect(client.getDefaultOptions().queries).toMatchObject({
      staleTime: 0, gcTime: 300_000, retry: 1, refetchOnWindowFocus: false, networkMode: "offlineFirst",
    });
    expect(client.getDefaultOptions().mutations).toMatchObject({ networkMode: "always" });
  });

  it.each([
    [["interest", "list"], { staleTime: 300_000, refetchOnWindowFocus: true }],
    [["managed-tag-categories", "u1"], { staleTime: NEVER }],
    [["account-warnings", "u1"], { staleTime: NEVER, gcTime: NEVER, retry: false }],
    [["my-inviter", "u1"], { staleTime: 0, gcTime: 0, retry: 1 }],
    [["cruising-spots", "u33d"], { staleTime: 30_000, refetchInterval: 60_000, retry: 1 }],
    [["rightnow", "feed", { age: [18, 99] }, "u33d"], { staleTime: 120_000, refetchInterval: 120_000, refetchOnWindowFocus: true }],
    [["rightnow", "requests", "inbox"], { staleTime: 10_000, refetchInterval: 30_000, retry: 1 }],
    [["grid-ad", "banner", "u1"], { staleTime: 600_000, gcTime: 600_000, retry: false }],
  ])("key %j has %j", (key, settings) => {
    expect(client.defaultQueryOptions({ queryKey: key })).toMatchObject(settings);
  });

  // Every key with settings of its own, as the service-read table lists them
  // (minutes and seconds written out; Infinity where an answer never goes stale).
  const M = 60_000;
  const S = 1_000;
  it.each([
    [["my-own-profile"], { staleTime: 5 * M }],
    [["my-settings"], { staleTime: 5 * M }],
    [["blocked-profile-ids"], { staleTime: 10 * M }],
    [["managed-genders"], { staleTime: NEVER }],
    [["managed-pronouns"], { staleTime: NEVER }],
    [["travel-plans", "p1"], { staleTime: 5 * M }],
    [["spotify-favorites", "p1"], { staleTime: 30 * M, retry: 1 }],
    [["profile-reputation", "p1"], { staleTime: 5 * M, retry: 1 }],
    [["profile-links", "p1"], { staleTime: 5 * M, retry: 1 }],
    [["my-profile-links"], { staleTime: 60 * S, retry: 1 }],
    [["profile-partner", "p1"], { staleTime: 60 * S, retry: 1 }],
    [["my-partner"], { staleTime: 60 * S, retry: 1 }],
    [["photo-verification", "u1"], { staleTime: 60 * S, refetchOnWindowFocus: true }],
    [["own-insights", "u1"], { staleTime: 300 * S }],
    [["profile-insights", "p1"], { staleTime: 600 * S, retry: false }],
    [["legal-agreements-info"], { staleTime: NEVER, gcTime: NEVER }],
    [["legal-document", "terms"], { staleTime: 5 * M }],
    [["legal-agreements-accepted", "u1"], { staleTime: NEVER, gcTime: NEVER }],
    [["own-map-position"], { staleTime: 60 * S, retry: 1 }],
    [["entitlements", "u1", "rightnow"], { staleTime: 600 * S }],
    [["chat-video-max-ms", "u1"], { staleTime: 300 * S }],
    [["expiring-allowance", "photo", "u1"], { staleTime: 300 * S, retry: 1 }],
    [["cruising-prefs"], { staleTime: 5 * M, retry: 1 }],
    [["cruising-spot", "s1"], { staleTime: 15 * S, refetchInterval: 30 * S, retry: 1 }],
    [["rightnow", "requests", "sent"], { staleTime: 30 * S, refetchInterval: 30 * S, refetchOnWindowFocus: true }],
    [["rightnow", "upcoming"], { staleTime: 30 * S, refetchOnWindowFocus: true, retry: 1 }],
    [["rightnow", "active-post", "u1"], { staleTime: 30 * S, refetchInterval: 60 * S, refetchOnWindowFocus: true, retry: 1 }],
    [["rightnow", "group", 9], { staleTime: 10 * S, refetchInterval: 30 * S, retry: 1 }],
    [["explore-places"], { staleTime: NEVER, gcTime: NEVER, retry: 1 }],
    [["explore-heatmap", "u33"], { staleTime: 10 * M, retry: false }],
    [["ad-consent"], { staleTime: NEVER }],
    [["prep-doses"], { staleTime: 60 * S }],
    [["sexual-health-encounters"], { staleTime: 60 * S }],
    [["video-call-remaining-seconds"], { staleTime: NEVER, gcTime: NEVER }],
    [["sticker-packs"], { staleTime: 30 * M, retry: 1 }],
    [["data-export", "u1"], { staleTime: 30 * S, refetchOnWindowFocus: true }],
  ])("listed key %j has %j", (key, settings) => {
    expect(client.defaultQueryOptions({ queryKey: key })).toMatchObject(settings);
  });

  it("keeps the previous cruising spots while a new area loads", () => {
    expect(client.defaultQueryOptions({ queryKey: ["cruising-spots", "u33d"] }).placeholderData).toBeTypeOf("function");
  });

  it("polls the data export only while it is pending", () => {
    const options = client.defaultQueryOptions({ queryKey: ["data-export", "u1"] });
    const interval = options.refetchInterval as (q: { state: { data: unknown } }) => unknown;
    expect([interval({ state: { data: { state: "pending" } } }), interval({ state: { data: { state: "ready" } } })]).toEqual([5_000, false]);
  });
});
