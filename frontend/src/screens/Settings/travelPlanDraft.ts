import type { TravelPlan } from "../../api/profileApi";

// A travel plan as the member fills it in, and what keeps it from being sent.

/** The notes field takes no more than this. */
export const TRAVEL_NOTES_MAX = 255;

export interface TravelDraft {
  geohash: string | null;
  startsAt: string;
  endsAt: string;
  showOnProfile: boolean;
  notes: string;
}

export type TravelDraftProblem = "place" | "dates" | "order" | "over";

export const emptyDraft = (): TravelDraft => ({ geohash: null, startsAt: "", endsAt: "", showOnProfile: true, notes: "" });

export const draftOf = (plan: TravelPlan): TravelDraft =>
  ({ geohash: plan.geohash, startsAt: plan.startsAt, endsAt: plan.endsAt, showOnProfile: plan.showOnProfile, notes: plan.notes });

const DATE = /^\d{4}-\d{2}-\d{2}$/;

/**
 * The first reason the draft cannot be sent, or null. Dates are local
 * calendar dates ("2027-03-01"), so they compare as text; a new trip must
 * not have ended before `today`, an existing one may be kept as it was.
 */
export function draftProblem(draft: TravelDraft, today: string, isNew: boolean): TravelDraftProblem | null {
  if (!draft.geohash) return "place";
  if (!DATE.test(draft.startsAt) || !DATE.test(draft.endsAt)) return "dates";
  if (draft.endsAt < draft.startsAt) return "order";
  if (isNew && draft.endsAt < today) return "over";
  return null;
}

export function planOf(draft: TravelDraft): TravelPlan {
  return { geohash: draft.geohash ?? "", startsAt: draft.startsAt, endsAt: draft.endsAt, showOnProfile: draft.showOnProfile, notes: draft.notes.trim() };
}
