import { describe, expect, it } from "vitest";
import { browseViews, editWindowMinutes, withinEditWindow } from "./assignments";

describe("the edit window of the chat-message-edit switch", () => {
  it.each([
    ["a window in minutes", { maxAgeMinutes: 15 }, 15],
    ["no payload", null, null],
    ["no field", { other: 1 }, null],
    ["a text", { maxAgeMinutes: "15" }, null],
    ["a negative number", { maxAgeMinutes: -1 }, null],
  ])("%s", (_name, payload, minutes) => {
    expect(editWindowMinutes(payload)).toBe(minutes);
  });

  it("lets a message be edited up to the end of its window, and always without one", () => {
    const sent = 1_000_000;
    expect(withinEditWindow(sent, sent + 15 * 60_000, 15)).toBe(true);
    expect(withinEditWindow(sent, sent + 15 * 60_000 + 1, 15)).toBe(false);
    expect(withinEditWindow(sent, sent + 10 ** 10, null)).toBe(true);
  });
});

describe("the browse views of the browse-views switch", () => {
  it.each([["grid", "grid"], ["MAP", "map"], ["both", "both"], ["", "both"], [null, "both"]] as const)("%s", (value, views) => {
    expect(browseViews(value)).toBe(views);
  });
});
