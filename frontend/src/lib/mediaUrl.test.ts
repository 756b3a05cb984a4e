import { describe, expect, it } from "vitest";
import { remoteMediaUri, serviceImageUrl } from "./mediaUrl";

const rule = { proxied: true, mediaOrigin: "https://media.test", gifHosts: ["media0.gifs.test"] };

describe("media addresses", () => {
  it("builds service image addresses by size, blurred when asked", () => {
    expect(serviceImageUrl("https://media.test/", "abc", "1024x1024")).toBe("https://media.test/images/profile/1024x1024/abc");
    expect(serviceImageUrl("https://media.test", "abc", "320x320", true)).toBe("https://media.test/images/thumb/320x320/abc?blur=1");
  });

  it("sends only allowed addresses through the media proxy", () => {
    expect(remoteMediaUri("https://media.test/images/thumb/75x75/a", "image", rule)).toBe("qvmedia://localhost/iaHR0cHM6Ly9tZWRpYS50ZXN0L2ltYWdlcy90aHVtYi83NXg3NS9h");
    expect(remoteMediaUri("https://media0.gifs.test/x.gif", "video", rule)).toMatch(/^qvmedia:\/\/localhost\/v/);
    expect(remoteMediaUri("http://media0.gifs.test/x.gif", "image", rule)).toBe("http://media0.gifs.test/x.gif");
    expect(remoteMediaUri("https://elsewhere.test/a", "image", rule)).toBe("https://elsewhere.test/a");
    expect(remoteMediaUri("https://media.test/a", "image", { ...rule, proxied: false })).toBe("https://media.test/a");
  });
});
