import { describe, expect, it } from "vitest";
import { redact } from "./redact";

describe("redaction", () => {
  it.each(["password", "newPassword", "currentPassword", "accessToken", "refreshToken", "Authorization", "cookie", "sessionId", "API_KEY", "jwt"])(
    "hides the value under %s",
    (key) => {
      expect(redact({ [key]: "hunter2" })).toEqual({ [key]: "[REDACTED]" });
    },
  );

  it("hides one-time codes only where asked", () => {
    expect(redact({ email: "a@b.c", code: "123456" }, { redactCode: true })).toEqual({ email: "a@b.c", code: "[REDACTED]" });
    expect(redact({ code: "not_found" })).toEqual({ code: "not_found" });
  });

  it.each([
    ["Bearer abc.def", "[REDACTED]"],
    ["eyJhbGciOi.eyJzdWIiOjF9.c2lnbmF0dXJl", "[REDACTED]"],
    ["QUJDREVGR0hJSktMTU5PUFFSU1RVVldY", "[REDACTED]"],
    ["a short note", "a short note"],
    ["short-id-123", "short-id-123"],
  ])("text %s becomes %s", (text, out) => {
    expect(redact({ note: [text] })).toEqual({ note: [out] });
  });

  it("survives cycles and reads errors", () => {
    const a: Record<string, unknown> = { name: "a" };
    a.self = a;
    expect(redact(a)).toEqual({ name: "a", self: "[Circular]" });
    const error = Object.assign(new Error("bad"), { code: 5 });
    expect(redact(error)).toMatchObject({ name: "Error", message: "bad", code: 5 });
  });
});
