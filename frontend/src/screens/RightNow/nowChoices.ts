import { browseQuery, readBrowseFilterRecord } from "../../lib/browseFilters";
import type { QueryValue } from "../../lib/route";
import { readJson, readKey, writeKey } from "../../lib/storage";
import { privacySync } from "../../state/privacySync";

// The Now screens' remembered choices in local storage: the feed filters and
// whether the member checks in at cruising spots anonymously.

const FILTERS_KEY = "kestrel:right-now-filters";
const ANONYMOUS_KEY = "qv-cruising-anonymous";

/** The stored Now filters as query keys of the feed; they share the Browse filters' names and rules. */
export function rightNowFilterQuery(): Record<string, QueryValue> {
  const parsed = readJson<unknown>(FILTERS_KEY, null);
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
  // Age bounds may be kept as numbers; the filter record holds them as texts.
  const filters = Object.fromEntries(Object.entries(parsed).map(([k, v]) => [k, typeof v === "number" ? String(v) : v]));
  return browseQuery(readBrowseFilterRecord({ browseFilters: filters }).browseFilters);
}

/** The member's own choice, without incognito. */
export const cruisingAnonymousChoice = () => readKey(ANONYMOUS_KEY) === "1";

/** Whether a check-in or arrival goes anonymous: the member's choice, and always while incognito. */
export function cruisingAnonymous(): boolean {
  return privacySync().record.get().incognitoMode || cruisingAnonymousChoice();
}

export function setCruisingAnonymous(anonymous: boolean): void {
  writeKey(ANONYMOUS_KEY, anonymous ? "1" : "0");
}
