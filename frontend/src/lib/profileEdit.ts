// The own-profile editor's text fields: what changed against the loaded
// profile (only that is sent), and the limits checked before sending.

export const SOCIAL_NETWORKS = ["instagram", "twitter", "facebook", "onlyfans", "justforfans"] as const;
export type SocialNetwork = (typeof SOCIAL_NETWORKS)[number];

/** What the profile shows others; each is shown unless switched off. */
export const VISIBILITY_FIELDS = ["showAge", "showPosition", "showTribes", "showOrientation", "showDistance"] as const;
export type VisibilityField = (typeof VISIBILITY_FIELDS)[number];

export const NAME_LIMIT = 15;
export const ABOUT_LIMIT = 255;
export const AGE_MIN = 18;
export const AGE_MAX = 99;

export interface ProfileTexts {
  displayName: string;
  about: string;
  age: string;
  social: Record<SocialNetwork, string>;
  visibility: Record<VisibilityField, boolean>;
}

export type EditProblem = "name_too_long" | "about_too_long" | "age_out_of_range";

const textOf = (v: unknown) => (typeof v === "string" ? v : "");

/** The editor's fields from the own profile as the service answered it. */
export function profileTexts(profile: Record<string, unknown>): ProfileTexts {
  const social = (profile.social && typeof profile.social === "object" ? profile.social : {}) as Record<string, unknown>;
  const visibility = (profile.visibility && typeof profile.visibility === "object" ? profile.visibility : {}) as Record<string, unknown>;
  return {
    displayName: textOf(profile.displayName),
    about: textOf(profile.about),
    age: typeof profile.age === "number" ? String(profile.age) : "",
    social: Object.fromEntries(SOCIAL_NETWORKS.map((n) => [n, textOf(social[n])])) as Record<SocialNetwork, string>,
    visibility: Object.fromEntries(VISIBILITY_FIELDS.map((f) => [f, visibility[f] !== false])) as Record<VisibilityField, boolean>,
  };
}

export function editProblems(texts: ProfileTexts): EditProblem[] {
  const problems: EditProblem[] = [];
  if (texts.displayName.trim().length > NAME_LIMIT) problems.push("name_too_long");
  if (texts.about.trim().length > ABOUT_LIMIT) problems.push("about_too_long");
  const age = Number(texts.age);
  if (texts.age.trim() !== "" && (!Number.isInteger(age) || age < AGE_MIN || age > AGE_MAX)) problems.push("age_out_of_range");
  return problems;
}

/** Only what changed: the name trimmed, "about" trimmed (null when empty), the age, the changed handles (null when empty) and switches. */
export function profilePatch(loaded: ProfileTexts, edited: ProfileTexts): Record<string, unknown> {
  const patch: Record<string, unknown> = {};
  if (edited.displayName.trim() !== loaded.displayName.trim()) patch.displayName = edited.displayName.trim();
  if (edited.about.trim() !== loaded.about.trim()) patch.about = edited.about.trim() || null;
  if (edited.age.trim() !== loaded.age.trim() && edited.age.trim() !== "") patch.age = Number(edited.age);
  const social: Record<string, string | null> = {};
  for (const network of SOCIAL_NETWORKS) {
    if (edited.social[network].trim() !== loaded.social[network].trim()) social[network] = edited.social[network].trim() || null;
  }
  if (Object.keys(social).length > 0) patch.social = social;
  const visibility: Record<string, boolean> = {};
  for (const field of VISIBILITY_FIELDS) if (edited.visibility[field] !== loaded.visibility[field]) visibility[field] = edited.visibility[field];
  if (Object.keys(visibility).length > 0) patch.visibility = visibility;
  return patch;
}
