import { describe, expect, it } from "vitest";
import { requestLog } from "../state/requestLog";
import { wsLog } from "../state/wsLog";
import { redact, redactText } from "./redact";

describe("redaction", () => {
  it.each(["password", "newPassword", "currentPassword", "accessToken", "refreshToken", "Authorization", "cookie", "sessionId", "API_KEY", "jwt"])(
    "hides the value under %s",
    (key) => {
      expect(redact({ [key]: "hunter2" })).toEqual({ [key]: "[REDACTED]" });
    },
  );

  it("hides key and token values in addresses, keeping the rest readable", () => {
    expect(redact({ url: "https://g.test/v1/gifs/search?limit=50&q=hi&api_key=ABC123&lang=en" })).toEqual({
      url: "https://g.test/v1/gifs/search?limit=50&q=hi&api_key=[REDACTED]&lang=en",
    });
    expect(redact("https://t.test/language/translate/v2?key=K&x=1#f")).toBe("https://t.test/language/translate/v2?key=[REDACTED]&x=1#f");
    expect(redact("monkey=1&key=2")).toBe("monkey=1&key=2");
  });

  it("hides one-time codes only where asked", () => {
    expect(redact({ email: "a@b.c", code: "g-auth" }, { redactCode: true })).toEqual({ email: "a@b.c", code: "[REDACTED]" });
    expect(redact({ code: "not_found" })).toEqual({ code: "not_found" });
  });

  it.each([
    [{ code: "123456" }, { code: "[REDACTED]" }],
    [{ Code: 654321 }, { Code: "[REDACTED]" }],
    [{ deletion: { code: " 000123 " } }, { deletion: { code: "[REDACTED]" } }],
    [{ code: "DRUG_SALES", status: 123456 }, { code: "DRUG_SALES", status: 123456 }],
    [{ code: "1234567" }, { code: "1234567" }],
  ])("judges a six-digit code by its shape in any call: %j", (value, out) => {
    expect(redact(value)).toEqual(out);
  });

  it("redacts JSON carried as text by its keys and leaves other text alone", () => {
    expect(JSON.parse(redactText('{"accessToken":"t1","user":{"newPassword":"pw"},"code":"123456","id":7}'))).toEqual({
      accessToken: "[REDACTED]", user: { newPassword: "[REDACTED]" }, code: "[REDACTED]", id: 7,
    });
    expect(redactText("{not json")).toBe("{not json");
    expect(redactText("Bearer abc")).toBe("[REDACTED]");
  });

  it("keeps secrets out of the request log's answers and the real-time log's frames", () => {
    requestLog.clear();
    requestLog.append({
      kind: "rest", startedAt: 0, method: "POST", path: "/api/v1/me/email/code", status: 200, success: true,
      requestBody: { email: "a@b.c" }, responseBody: '{"sessionToken":"s3cr3t","code":"246810"}',
    });
    const [entry] = requestLog.entries();
    expect(entry.responseBody).not.toMatch(/s3cr3t|246810/);
    expect(entry.requestBody).toContain("a@b.c");

    wsLog.clear();
    wsLog.append({ direction: "in", type: "account.changed", data: '{"type":"account.changed","data":{"refreshToken":"r1","change":"email"}}' });
    wsLog.append({ direction: "out", type: "x", data: { Authorization: "Bearer q" } });
    const [out, inbound] = wsLog.entries();
    expect(JSON.parse(inbound.data)).toEqual({ type: "account.changed", data: { refreshToken: "[REDACTED]", change: "email" } });
    expect(out.data).toBe('{"Authorization":"[REDACTED]"}');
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
