import { expect, it } from "vitest";
import { adFrameAllowed, adLinkAllowed } from "./ads";

it.each([
  ["https://media.tovix.test/ads/1.html", true],
  ["https://ads.elsewhere.test/1.html", false],
  ["http://media.tovix.test/ads/1.html", false],
  ["javascript:alert(1)", false],
  [undefined, false],
])("a frame of %s is shown: %s", (url, shown) => {
  expect(adFrameAllowed(url, "https://media.tovix.test")).toBe(shown);
});

it.each([
  ["https://shop.test/offer", true],
  ["http://shop.test/offer", true],
  ["javascript:alert(1)", false],
  ["file:///etc/passwd", false],
  ["tovix://localhost/settings", false],
  ["not a url", false],
])("a click on %s opens it: %s", (url, opens) => {
  expect(adLinkAllowed(url)).toBe(opens);
});
