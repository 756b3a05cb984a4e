// Developer mode is unlocked by a "looking" tap to one of a few designated
// profiles, recognised by the SHA-256 digest of the profile id so the ids
// themselves are not in the bundle.

export const UNLOCK_TAP_TYPE = 2;

export const DESIGNATED_PROFILE_DIGESTS: readonly string[] = [
  "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b",
  "d4735e3a265e16eee03f59718b9b5d03019c07d8b6c51f90da3a666eec13ab35",
  "4e07408562bedb8b60ce05c1decfe3ad16b72230967de01f640b7e4729b49fce",
];

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

export async function unlocksDeveloperMode(profileId: string, tapType: number, digests = DESIGNATED_PROFILE_DIGESTS): Promise<boolean> {
  if (tapType !== UNLOCK_TAP_TYPE) return false;
  try {
    return digests.includes(await sha256Hex(profileId));
  } catch {
    // No digest outside a secure context: nothing unlocks.
    return false;
  }
}
