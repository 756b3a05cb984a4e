import type { PostFields, RightNowPost } from "../../api/rightNowApi";
import type { NowPhoto } from "./components/NowPhotoField";

// What the member fills in for a Now post, and how it becomes the fields the
// service takes: all of them on create, only those that changed on an edit.

export interface PostDraft {
  text: string;
  shareLocation: boolean;
  hosting: boolean;
  group: boolean;
  joinMode: "open" | "approval";
  privateDetails: string;
  photo: NowPhoto | null;
  discreet: boolean;
}

/** The profile fields an anonymous post still shows. */
export const DISCREET_SHARED_FIELDS = ["age"];

export const EMPTY_DRAFT: PostDraft = {
  text: "", shareLocation: true, hosting: false, group: false, joinMode: "approval", privateDetails: "", photo: null, discreet: false,
};

/** The draft a running post is edited from. */
export function draftOf(post: RightNowPost): PostDraft {
  const mediaId = Array.isArray(post.mediaIds) && typeof post.mediaIds[0] === "string" ? post.mediaIds[0] : null;
  return {
    text: typeof post.text === "string" ? post.text : "",
    shareLocation: post.shareLocation !== false,
    hosting: post.hosting === true,
    group: post.group === true,
    joinMode: post.joinMode === "open" ? "open" : "approval",
    privateDetails: typeof post.privateDetails === "string" ? post.privateDetails : "",
    photo: mediaId ? { mediaId, thumbnailUrl: typeof post.thumbnailUrl === "string" ? post.thumbnailUrl : null } : null,
    discreet: post.discreet === true,
  };
}

export function fieldsOf(draft: PostDraft): PostFields {
  return {
    text: draft.text, shareLocation: draft.shareLocation, mediaIds: draft.photo ? [draft.photo.mediaId] : [], hosting: draft.hosting, group: draft.group,
    ...(draft.group ? { joinMode: draft.joinMode, privateDetails: draft.privateDetails } : {}),
  };
}

/** The fields an edit changed, as the update sends them; empty when nothing changed. */
export function changedFields(before: PostDraft, after: PostDraft): Record<string, unknown> {
  const change: Record<string, unknown> = {};
  if (after.text.trim() !== before.text.trim()) change.text = after.text.trim();
  for (const key of ["shareLocation", "hosting", "group"] as const) {
    if (after[key] !== before[key]) change[key] = after[key];
  }
  if (after.group) {
    if (!before.group || after.joinMode !== before.joinMode) change.joinMode = after.joinMode;
    if (!before.group || after.privateDetails.trim() !== before.privateDetails.trim()) change.privateDetails = after.privateDetails.trim() || null;
  }
  if ((after.photo?.mediaId ?? null) !== (before.photo?.mediaId ?? null)) change.mediaIds = after.photo ? [after.photo.mediaId] : [];
  if (after.discreet !== before.discreet) {
    change.discreet = after.discreet;
    if (after.discreet) change.sharedFields = DISCREET_SHARED_FIELDS;
  }
  return change;
}
