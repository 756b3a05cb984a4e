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

  it("polls the data export only while it is pending", () => {
    const options = client.defaultQueryOptions({ queryKey: ["data-export", "u1"] });
    const interval = options.refetchInterval as (q: { state: { data: unknown } }) => unknown;
    expect([interval({ state: { data: { state: "pending" } } }), interval({ state: { data: { state: "ready" } } })]).toEqual([5_000, false]);
  });
});
