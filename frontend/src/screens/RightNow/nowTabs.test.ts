import { describe, expect, it } from "vitest";
import { nowTabs } from "./RightNowScreen";

describe("the Now tabs by the cruising-spots switch", () => {
  it.each([
    ["on", true, ["feed", "mine", "requests", "spots"]],
    ["off or not assigned", false, ["feed", "mine", "requests"]],
  ])("%s", (_name, spotsOn, tabs) => {
    expect(nowTabs(spotsOn)).toEqual(tabs);
  });
});
