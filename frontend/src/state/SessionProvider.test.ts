import { describe, expect, it } from "vitest";

import { idText } from "./SessionProvider";

describe("idText", () => {
  it.each([
    ["1234567890123456789", "1234567890123456789"],
    ["101", "101"],
    [101, "101"],
    [2 ** 53, null],
    ["", null],
    ["12a", null],
    [null, null],
  ])("reads %j as %j", (value, expected) => {
    expect(idText(value)).toBe(expected);
  });
});
