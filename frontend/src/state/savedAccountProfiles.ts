import { useSyncExternalStore } from "react";
import { readKey, writeKey } from "../lib/storage";
import { createStore } from "../lib/store";

const KEY = "qv-saved-account-profiles";

interface SavedAccountProfile {
  displayName?: string;
  photoHash?: string;
}

type SavedAccountProfiles = Record<string, SavedAccountProfile>;

function read(): SavedAccountProfiles {
  try {
    const value = JSON.parse(readKey(KEY) ?? "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// Screens that list accounts show a name as soon as the page learns it.
const profiles = createStore<SavedAccountProfiles>(read());

/** The names and photos this device keeps for its saved accounts, by profile id. */
export function savedAccountProfiles(): SavedAccountProfiles {
  return profiles.get();
}

export function useSavedAccountProfiles(): SavedAccountProfiles {
  return useSyncExternalStore(profiles.subscribe, profiles.get);
}

/**
 * Records what the page learnt of a signed-in member's own name (as the
 * profile answer has it, blank or missing meaning unknown) or photo; the
 * other accounts' entries stay.
 */
export function rememberSavedAccountProfile(profileId: string, learnt: { displayName?: string | null; photoHash?: string }): void {
  const all = read();
  const before = all[profileId] ?? {};
  const after = { ...before };
  const name = learnt.displayName?.trim();
  if (name) after.displayName = name;
  if (learnt.photoHash) after.photoHash = learnt.photoHash;
  if (after.displayName === before.displayName && after.photoHash === before.photoHash) return;
  const next = { ...all, [profileId]: after };
  writeKey(KEY, JSON.stringify(next));
  profiles.set(next);
}
