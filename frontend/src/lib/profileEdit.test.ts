import { describe, expect, it } from "vitest";
import { editProblems, profilePatch, profileTexts } from "./profileEdit";

const loaded = profileTexts({ displayName: "Pat", about: "Hello", age: 30, social: { instagram: "pat" }, visibility: { showAge: false } });

describe("own profile texts", () => {
  it("sends only what changed, trimmed, with emptied texts as null", () => {
    expect(profilePatch(loaded, loaded)).toEqual({});
    expect(profilePatch(loaded, { ...loaded, displayName: " Pat ", about: "  ", age: "31", social: { ...loaded.social, instagram: "", twitter: " @pat " } }))
      .toEqual({ about: null, age: 31, social: { instagram: null, twitter: "@pat" } });
  });

  it("shows each part of the profile unless switched off, and sends only the switches that changed", () => {
    expect(loaded.visibility).toEqual({ showAge: false, showPosition: true, showTribes: true, showOrientation: true, showDistance: true });
    expect(profilePatch(loaded, { ...loaded, visibility: { ...loaded.visibility, showAge: true, showDistance: false } }))
      .toEqual({ visibility: { showAge: true, showDistance: false } });
  });

  it.each([
    [{ displayName: "x".repeat(16) }, ["name_too_long"]],
    [{ about: "y".repeat(256) }, ["about_too_long"]],
    [{ age: "17" }, ["age_out_of_range"]],
    [{ age: "100" }, ["age_out_of_range"]],
    [{ age: "18", displayName: "x".repeat(15), about: "y".repeat(255) }, []],
  ])("refuses %j before sending", (change, problems) => {
    expect(editProblems({ ...loaded, ...change })).toEqual(problems);
  });
});
