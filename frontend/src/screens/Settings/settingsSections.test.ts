import { describe, expect, it } from "vitest";
import { settingsSections } from "./SettingsScreens";

describe("the settings sections by what the member shows and the profile-insights switch", () => {
  it.each([
    ["both shown", { sexualHealth: true, insights: true }, [], ["insights", "sexual-health"]],
    ["insights switched off", { sexualHealth: true, insights: false }, ["insights"], ["sexual-health"]],
    ["sexual health hidden", { sexualHealth: false, insights: true }, ["sexual-health"], ["insights"]],
    ["neither", { sexualHealth: false, insights: false }, ["insights", "sexual-health"], []],
  ])("%s", (_name, shown, missing, present) => {
    const paths = settingsSections(shown).map((s) => s.path as string);
    for (const path of missing) expect(paths).not.toContain(path);
    for (const path of present) expect(paths).toContain(path);
    // Everything else stays, in its order.
    expect(paths).toContain("account");
    expect(paths.indexOf("profile-editor")).toBe(0);
  });
});
