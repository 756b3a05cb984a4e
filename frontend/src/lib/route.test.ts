import { describe, expect, it } from "vitest";
import { ApiFunctionError } from "./errors";
import { buildCall, problemError } from "./route";

describe("route function", () => {
  it.each([
    ["GET /profiles/{id}", { id: 42 }, {}, "/api/v1/profiles/42"],
    ["GET /conversations/{id}/messages", { id: "12:34" }, { before: 9, limit: 100 }, "/api/v1/conversations/12%3A34/messages?before=9&limit=100"],
    ["GET /legal/{kind}", { kind: "a b/ü*'()!~" }, {}, "/api/v1/legal/a%20b%2F%C3%BC*'()!~"],
    ["GET /issues", {}, { search: "two words", kind: null, status: "", cursor: undefined }, "/api/v1/issues?search=two+words"],
    ["GET /flags", {}, { geohash: null }, "/api/v1/flags"],
    ["GET /issues", {}, { open: false, limit: 20 }, "/api/v1/issues?open=false&limit=20"],
  ] as const)("%s %j %j -> %s", (route, params, query, path) => {
    expect(buildCall(route, params, query).path).toBe(path);
  });

  it("refuses a missing parameter instead of sending an empty segment", () => {
    expect(() => buildCall("DELETE /albums/{id}/shares/{profileId}", { id: 7 })).toThrow(ApiFunctionError);
    expect(() => buildCall("DELETE /albums/{id}/shares/{profileId}", { id: 7, profileId: "" })).toThrow(/profileId/);
  });

  it.each([
    [{ title: "Nope", detail: "Not yours" }, undefined, "Nope: Not yours"],
    [{ detail: "Only detail" }, undefined, "Only detail"],
    [{ title: "Only title" }, undefined, "Only title"],
    [{ title: "T", detail: "D" }, "Couldn't save", "Couldn't save"],
    [{}, undefined, "GET /me failed (500)"],
  ])("problem %j with failure %s reads %s", (problem, failure, message) => {
    expect(problemError("GET /me", 500, JSON.stringify(problem), failure).message).toBe(message);
  });

  it("reads an HTML error body as an empty problem", () => {
    const error = problemError("GET /me", 502, "<html>Bad gateway</html>", "Failed to load");
    expect([error.code, error.message, error.status]).toEqual(["unknown", "Failed to load", 502]);
  });
});
