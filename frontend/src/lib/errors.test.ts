import i18next from "i18next";
import { describe, expect, it } from "vitest";
import {
  ApiFunctionError, ApiProblem, asBanned, humanMessage, isGone, isProblem, isTransientFailure, mediaRejectionText,
  recogniseAppError, toApiFunctionError,
} from "./errors";

const ban = { kind: "timed", message: "x", reason: "SPAM", subReason: null, automated: false, profileId: "7" };

describe("bridge errors", () => {
  it.each([
    [{ kind: "TokenExpired" }, "Your login token has expired. Please sign in again."],
    [{ kind: "RateLimited" }, "Too many requests — please wait a moment and try again."],
    [{ kind: "NetworkBlocked" }, "The request was blocked. Please try again later."],
    [{ kind: "SessionCleared" }, "Signed out while the request was in flight."],
    [{ kind: "Http" }, "An unknown error occurred"],
    [{ kind: "Api", message: "plain text" }, "plain text"],
    [{ kind: "Api", message: { status: 409, code: "conflict", message: "inner" } }, "inner"],
    [{ kind: "Banned", message: ban }, "Banned (timed): x"],
  ])("%j reads %s", (error, text) => {
    expect(recogniseAppError(error)?.prettyMessage).toBe(text);
  });

  it("recognises only the known kinds", () => {
    expect(recogniseAppError({ kind: "MediaRejected", message: "m" })).toBeNull();
    expect(recogniseAppError("Command x not found")).toBeNull();
  });

  it("reads the ban record of a Banned error only", () => {
    expect(asBanned({ kind: "Banned", message: ban })).toEqual(ban);
    expect(asBanned({ kind: "Banned", message: "text" })).toBeNull();
    expect(asBanned({ kind: "Api", message: ban })).toBeNull();
  });

  it.each([
    [new Error("boom"), "boom"],
    ["text", "text"],
    [{ prettyMessage: "pretty", message: "raw" }, "pretty"],
    [{ kind: "Api", message: { message: "nested" } }, "nested"],
    [{ kind: "Connect" }, "Connect"],
    [{ message: "" }, "Unknown error"],
    [42, "Unknown error"],
  ])("human message of %j is %s", (error, text) => {
    expect(humanMessage(error)).toBe(text);
  });

  it.each([
    [{ kind: "Api", message: "gone away" }, "Failed to load: gone away", 0],
    [{ kind: "Api", message: { message: "nope", code: 404 } }, "Failed to load: nope", 404],
    [{ kind: "Connect" }, "Failed to load: Connect", 0],
    [new Error("Failed to load"), "Failed to load", 0],
    [undefined, "Failed to load", 0],
  ])("native failure %j becomes %s", (error, message, status) => {
    const converted = toApiFunctionError(error, "Failed to load");
    expect([converted.message, converted.status]).toEqual([message, status]);
  });

  it.each([
    [{ status: 422, reason: "media_rejected" }, "api.errors.media_moderation_rejected"],
    [{ status: 401, reason: "signature_clock_drift" }, "api.errors.media_timestamp_drift"],
    [{ status: 409, reason: "signature_replayed" }, "api.errors.media_nonce_replayed"],
  ])("media rejection %j has key %s", (rejection, key) => {
    expect(mediaRejectionText(rejection).key).toBe(key);
  });

  it("names an unknown media rejection with its reason and detail", async () => {
    const i18n = i18next.createInstance();
    await i18n.init({ lng: "en-US", resources: {}, interpolation: { escapeValue: false } });
    const say = (text: ReturnType<typeof mediaRejectionText>) => i18n.t(text.key, text.text, text.values ?? {});
    expect(say(mediaRejectionText({ status: 400, reason: "too_big", detail: "50 MB" }))).toBe("The server rejected the upload (too_big: 50 MB)");
    expect(say(mediaRejectionText({ status: 400, reason: "odd", detail: "" }))).toBe("The server rejected the upload (odd)");
  });

  it("tells gone and problem errors apart", () => {
    const problem = new ApiProblem(404, { code: "not_found" }, "m");
    expect([isGone(problem), isProblem(problem), isProblem(problem, "forbidden"), isProblem(problem, "not_found")]).toEqual([
      true, true, false, true,
    ]);
    expect(isGone(new ApiFunctionError("x", 500))).toBe(false);
    expect(new ApiProblem(500, {}, "m").code).toBe("unknown");
  });

  it.each([
    { name: "no connection", error: { kind: "Connect", message: "refused" }, transient: true },
    { name: "the page's fetch failing", error: new TypeError("Failed to fetch"), transient: true },
    { name: "a native time-out", error: { kind: "Http", message: "timed out: no response arrived" }, transient: true },
    { name: "a 408 answer", error: new ApiProblem(408, {}, "m"), transient: true },
    { name: "a 503 answer", error: new ApiProblem(503, { code: "unavailable" }, "m"), transient: true },
    { name: "a native 502", error: { kind: "Api", message: { status: 502, code: "bad_gateway", message: "m" } }, transient: true },
    { name: "a 400 answer", error: new ApiProblem(400, { code: "invalid" }, "m"), transient: false },
    { name: "a 403 answer", error: { kind: "Api", message: { status: 403, code: "blocked", message: "m" } }, transient: false },
    { name: "another HTTP failure", error: { kind: "Http", message: "invalid request" }, transient: false },
    { name: "a coding error", error: new TypeError("x is undefined"), transient: false },
    { name: "an answer without a message", error: new ApiFunctionError("Failed to send", 0), transient: false },
  ] as { name: string; error: unknown; transient: boolean }[])("$name is transient: $transient", ({ error, transient }) => {
    expect(isTransientFailure(error)).toBe(transient);
  });
});
