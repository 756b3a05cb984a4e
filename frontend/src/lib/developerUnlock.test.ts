import { describe, expect, it } from "vitest";
import { sha256Hex, unlocksDeveloperMode } from "./developerUnlock";

describe("developer unlock", () => {
  it("hashes as lower-case hexadecimal", async () => {
    expect(await sha256Hex("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  });

  it.each([
    ["1", 2, true],
    ["3", 2, true],
    ["1", 1, false],
    ["4", 2, false],
    [" 1", 2, false],
  ])("profile %s with tap type %d unlocks: %s", async (id, type, unlocks) => {
    expect(await unlocksDeveloperMode(id, type)).toBe(unlocks);
  });
});
