import { describe, expect, it } from "vitest";
import { changedFields, draftOf, EMPTY_DRAFT, type PostDraft } from "./postDraft";

const running: PostDraft = { ...EMPTY_DRAFT, text: "Coffee?", photo: { mediaId: "m1", thumbnailUrl: null } };

describe("an edit of a running post sends what changed", () => {
  it.each<[string, Partial<PostDraft>, Record<string, unknown>]>([
    ["nothing, with only blanks added", { text: " Coffee? " }, {}],
    ["the text, trimmed", { text: " Tea? " }, { text: "Tea?" }],
    ["a photo taken away", { photo: null }, { mediaIds: [] }],
    ["another photo", { photo: { mediaId: "m2", thumbnailUrl: null } }, { mediaIds: ["m2"] }],
    ["turning into a group session, with its join rule and details", { group: true, privateDetails: "  " }, { group: true, joinMode: "approval", privateDetails: null }],
    ["becoming anonymous, with what it still shows", { discreet: true }, { discreet: true, sharedFields: ["age"] }],
  ])("%s", (_, edit, expected) => {
    expect(changedFields(running, { ...running, ...edit })).toEqual(expected);
  });

  it("reads a post's fields back into a draft", () => {
    expect(draftOf({ id: 4, text: "Hi", mediaIds: ["m9"], thumbnailUrl: "https://m/t", group: true, joinMode: "open", shareLocation: false }))
      .toEqual({ ...EMPTY_DRAFT, text: "Hi", photo: { mediaId: "m9", thumbnailUrl: "https://m/t" }, group: true, joinMode: "open", shareLocation: false });
  });
});
