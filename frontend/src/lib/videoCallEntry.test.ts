import { describe, expect, it } from "vitest";
import { videoCallEntryText } from "./videoCallEntry";

const t = (_key: string, text: string) => text;

describe("call entries", () => {
  it.each([
    [{ result: "successful", videoCallDuration: 125 }, "Video call · 2:05"],
    [{ result: "SUCCESSFUL", videoCallDuration: 0 }, "Video call"],
    [{ result: "no-answer" }, "No answer"],
    [{ result: "Unanswered" }, "No answer"],
    [{ result: "lite unsupport" }, "Not supported"],
    [{ result: "missed", videoCallDuration: 30 }, "Missed call"],
    [{ result: "SOMETHING_NEW", videoCallDuration: 30 }, "Video call"],
    [null, "Video call"],
  ])("%j reads %s", (body, text) => {
    expect(videoCallEntryText(body, t)).toBe(text);
  });
});
