import { describe, expect, it } from "vitest";
import { encodeGifQuery, gifItemFrom, gifItemsFrom, gifSearchUrl, gifTrendingUrl, withRecent } from "./gifs";

describe("GIF search", () => {
  it.each([
    ["!", "%21"], ["'", "%27"], ["(", "%28"], [")", "%29"], ["~", "%7E"],
    // What form encoding already escapes stays as it does it, in upper case; what it leaves alone stays.
    [" ", "%20"], ["&", "%26"], ["é", "%C3%A9"], ["*", "*"], ["-_.", "-_."],
  ])("encodes %j in a query as %s", (text, encoded) => {
    expect(encodeGifQuery(text)).toBe(encoded);
  });

  it("builds the service's addresses in its order, escaping what form encoding leaves", () => {
    expect(encodeGifQuery("don't stop!(now)~ ok")).toBe("don%27t%20stop%21%28now%29%7E%20ok");
    expect(gifTrendingUrl("https://g.test", "K1")).toBe("https://g.test/v1/gifs/trending?limit=50&rating=r&api_key=K1");
    expect(gifSearchUrl("https://g.test", "K1", "it's fun!", "pt-BR")).toBe("https://g.test/v1/gifs/search?limit=50&rating=r&q=it%27s%20fun%21&offset=0&api_key=K1&lang=pt");
    expect(gifSearchUrl("https://g.test", "K1", "a", "")).toMatch(/&lang=en$/);
  });

  it("maps the renditions, falling back to fixed_height for everything", () => {
    const full = gifItemFrom({
      id: "g1",
      images: {
        original: { url: "https://m/o.gif", width: "480", height: "270" }, original_still: { url: "https://m/os.gif" },
        fixed_height: { url: "https://m/fh.gif", webp: "https://m/fh.webp" }, fixed_height_small: { url: "https://m/fhs.gif" },
      },
    });
    expect(full).toEqual({
      id: "g1", urlPath: "https://m/o.gif", stillPath: "https://m/os.gif", previewPath: "https://m/fhs.gif", previewUrl: "https://m/fh.gif",
      previewWebpUrl: "https://m/fh.webp", width: 480, height: 270,
    });
    const only = gifItemFrom({ id: "g2", images: { fixed_height: { url: "https://m/fh.gif" } } });
    expect(only).toEqual({
      id: "g2", urlPath: "https://m/fh.gif", stillPath: "https://m/fh.gif", previewPath: "https://m/fh.gif", previewUrl: "https://m/fh.gif",
      previewWebpUrl: null, width: 0, height: 0,
    });
    expect(gifItemsFrom({ data: [{ id: 3, images: {} }, { id: "x" }, { id: "y", images: { preview: { url: "u" } } }, { id: "g2", images: { fixed_height: { url: "u" } } }] }).map((g) => g.id)).toEqual(["g2"]);
  });

  it("keeps recent lists newest first, without duplicates, to their size", () => {
    const list = Array.from({ length: 20 }, (_, i) => ({ id: `g${i}` }));
    expect(withRecent(list, { id: "g5" }, 20).map((g) => g.id).slice(0, 3)).toEqual(["g5", "g0", "g1"]);
    expect(withRecent(list, { id: "g5" }, 20)).toHaveLength(20);
    const added = withRecent(list, { id: "new" }, 20);
    expect([added.length, added[0].id, added.at(-1)!.id]).toEqual([20, "new", "g18"]);
  });
});
