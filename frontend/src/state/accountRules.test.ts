import { describe, expect, it } from "vitest";
import {
  birthdayFromParts, birthdayMs, birthdayPartOrder, birthdayProblem, birthdayValid, passwordRules, readPolicy,
} from "../lib/signUpRules";
import { codeInWords, endsInText, explanationFor, isAppealable, normaliseCode, reasonCodes, toMs, type AccountStatus } from "./accountStatus";
import { banFromError, providerSignInErrorText, signInErrorText, signUpErrorText } from "./authErrors";

const api = (code: string) => ({ kind: "Api", message: { status: 400, code, message: "service text" } });

describe("account error texts", () => {
  it.each([
    [signInErrorText(api("invalid_credentials")).text, "Invalid email or password. Please check your credentials and try again."],
    [signInErrorText({ kind: "Connect", message: "refused" }), { text: "Couldn't connect. Check your internet connection and try again.", detail: "refused" }],
    [signInErrorText({ kind: "Http", message: "bad gateway" }), { text: "Sign-in failed. Please try again.", detail: "bad gateway" }],
    [signInErrorText(api("other")).text, "service text"],
    [signInErrorText(new Error("?")).text, "Sign-in failed. Please try again."],
    [signUpErrorText(api("email_taken")).text, "An account with this email address already exists."],
    [signUpErrorText(api("invite_invalid")).text, "This invite code is invalid, expired or already used."],
    [signUpErrorText({ kind: "Http", message: "x" }).text, "Sign-up failed. Please try again."],
    [signUpErrorText(api("invalid_credentials"), "apple").text, "That took too long. Please sign in with Apple again."],
    [providerSignInErrorText(api("email_taken"), "google").values, { provider: "Google" }],
    [providerSignInErrorText({ kind: "Http", message: "x" }, "apple").text, "Signing in with Apple didn't work. Please try again."],
  ])("%#", (actual, expected) => {
    if (typeof expected === "object") expect(actual).toMatchObject(expected);
    else expect(actual).toEqual(expected);
  });

  it("takes a ban's profile id from the saved accounts first, else from a well-formed record", () => {
    const banned = (profileId: unknown) => ({ kind: "Banned", message: { kind: "profile", message: "m", reason: null, subReason: null, automated: null, profileId } });
    expect(banFromError(banned("77"), "12")?.profileId).toBe("12");
    expect(banFromError(banned("77"), null)?.profileId).toBe("77");
    expect(banFromError(banned("-3"), null)?.profileId).toBeNull();
    expect(banFromError(api("x"), null)).toBeNull();
  });
});

describe("ban reasons", () => {
  const banned = (reason: unknown, subReason: string | null = null, kind = "profile"): AccountStatus => ({
    kind: "banned", profileId: "1", info: { kind, message: "", reason, subReason, automated: null, profileId: "1" },
  });
  const timed = (reason: string): AccountStatus => ({
    kind: "restriction",
    restriction: { kind: "timedBan", region: null, reason, subReason: null, expiresAt: null, automated: null, agreementCompleted: null },
  });

  it.each([
    ["subReason", "SUB_REASON"],
    ["drug sales!", "DRUG_SALES"],
    ["__Hate--speech__", "HATE_SPEECH"],
    ["PHISHING_AND_FRAUD", "PHISHING_AND_FRAUD"],
  ])("normalises %j to %s", (code, expected) => expect(normaliseCode(code)).toBe(expected));

  it("looks up the sub-reason first and falls back to the code in words", () => {
    expect(explanationFor(reasonCodes(banned("SPAM", "bullying")))?.name).toBe("bullying");
    expect(explanationFor(reasonCodes(banned(null, null, "underage")))?.name).toBe("underage");
    expect(explanationFor(reasonCodes(banned("some_new_code")))).toBeNull();
    expect(codeInWords(reasonCodes(banned("some_new_code"))[0]).text).toBe("Some new code");
    expect(codeInWords(reasonCodes(banned("profile"))[0]).text).toBe("Profile ban");
    expect(codeInWords(undefined).text).toBe("No reason given");
  });

  it.each([
    [banned("SPAM"), true],
    [banned("blockDecision"), false],
    [timed("drugSales"), true],
    [timed("SPAM"), false],
  ])("appealable %#", (status, expected) => expect(isAppealable(status)).toBe(expected));

  it("counts down in narrow units and reads seconds or milliseconds", () => {
    const now = 1_700_000_000_000;
    expect(endsInText(now + (2 * 24 + 3) * 3600_000, now)).toBe("2d 3h");
    expect(endsInText(now + 4 * 3600_000 + 5 * 60_000, now)).toBe("4h 5m");
    expect(endsInText(now + 10_000, now)).toBe("1m");
    expect(endsInText(now - 10_000, now)).toBe("1m");
    expect(toMs(1_700_000_000)).toBe(1_700_000_000_000);
    expect(toMs(1_700_000_000_000)).toBe(1_700_000_000_000);
  });
});

describe("sign-up rules", () => {
  it("accepts a birthday exactly 18 years ago and refuses one a day later", () => {
    const today = new Date(2026, 11, 15);
    expect(birthdayValid("2008-12-15", today)).toBe(true);
    expect(birthdayValid("2008-12-16", today)).toBe(false);
    expect(birthdayValid("1899-12-31", today)).toBe(false);
    expect(birthdayValid("1990-02-30", today)).toBe(false);
    // Born on 29 February: old enough on 28 February of the 18th year.
    expect(birthdayValid("2008-02-28", new Date(2026, 1, 28))).toBe(true);
    expect(birthdayMs("1990-05-17")).toBe(Date.UTC(1990, 4, 17));
  });

  it("reads the typed month, day and year, and tells a date that does not exist from one too young", () => {
    const today = new Date(2026, 11, 15);
    const cases: [Parameters<typeof birthdayFromParts>[0], string | null, ReturnType<typeof birthdayProblem>][] = [
      [{ month: "6", day: "5", year: "1990" }, "1990-06-05", null],
      [{ month: "12", day: "15", year: "2008" }, "2008-12-15", null],
      [{ month: "12", day: "16", year: "2008" }, "2008-12-16", "too_young"],
      [{ month: "02", day: "29", year: "1991" }, "1991-02-29", "not_a_date"],
      [{ month: "13", day: "01", year: "1990" }, "1990-13-01", "not_a_date"],
      [{ month: "00", day: "10", year: "1990" }, "1990-00-10", "not_a_date"],
      [{ month: "12", day: "31", year: "1899" }, "1899-12-31", "not_a_date"],
      // Not complete yet: nothing to complain about.
      [{ month: "06", day: "15", year: "199" }, null, null],
      [{ month: "", day: "15", year: "1990" }, null, null],
    ];
    for (const [parts, value, problem] of cases) {
      expect(birthdayFromParts(parts)).toBe(value);
      expect(birthdayProblem(value, today)).toBe(problem);
    }
  });

  it("orders the date fields as the language writes dates", () => {
    expect(birthdayPartOrder("en-US")).toEqual(["month", "day", "year"]);
    expect(birthdayPartOrder("de")).toEqual(["day", "month", "year"]);
    expect(birthdayPartOrder("ja")).toEqual(["year", "month", "day"]);
    expect(birthdayPartOrder("not a locale!")).toEqual(["month", "day", "year"]);
  });

  it("counts characters, and letters and digits of any script", () => {
    const policy = readPolicy({ registration: { passwordMinLength: 8, passwordMixedCase: true, passwordDigit: true, passwordSymbol: true } });
    const met = (password: string) => Object.fromEntries(passwordRules(password, policy).map((r) => [r.id, r.met]));
    expect(met("😀".repeat(8)).length).toBe(true);
    expect(met("😀".repeat(7)).length).toBe(false);
    expect(met("Ωω٣ ")).toMatchObject({ mixedCase: true, digit: true, symbol: false });
    expect(met("ab-")).toMatchObject({ mixedCase: false, digit: false, symbol: true });
    expect(passwordRules("x", readPolicy(null)).map((r) => r.id)).toEqual(["length"]);
  });
});
