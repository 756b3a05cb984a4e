import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { readStoredPreferences, storedForm, validatePreferences, type Preferences } from "../lib/preferences";
import { readKey, writeKey } from "../lib/storage";
import { hasFinePointer } from "./inputKind";
import { applyLook, followSystemScheme } from "./look";
import { logger } from "./logger";
import { loadMemberGroups, NO_RIGHT_NOW, saveMemberGroups } from "./memberPreferences";
import { useSessionStatus } from "./SessionProvider";

export const PREFERENCES_KEY = "app_preferences";

export interface PreferencesContextValue extends Preferences {
  isLoading: boolean;
  setPreferences(update: Partial<Preferences>): Promise<void>;
}

const PreferencesContext = createContext<PreferencesContextValue | null>(null);

/** Set once the "upcoming" Now quick filter has been added to a stored list. */
const UPCOMING_ADDED_KEY = "rightnow-quick-filters-added-v2";

export function loadPreferences(): Preferences {
  try {
    return withUpcomingQuickFilter(readStoredPreferences(readKey(PREFERENCES_KEY), hasFinePointer()));
  } catch (error) {
    logger.warn("Failed to load preferences:", error);
    return readStoredPreferences(null, hasFinePointer());
  }
}

function storedRecord(): Record<string, unknown> | null {
  try {
    const value = JSON.parse(readKey(PREFERENCES_KEY) ?? "null");
    return typeof value === "object" && value !== null && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

/**
 * Lists stored before the "upcoming" quick filter existed get it once; a
 * member who takes it out afterwards keeps it out.
 */
function withUpcomingQuickFilter(prefs: Preferences): Preferences {
  if (readKey(UPCOMING_ADDED_KEY) === "1") return prefs;
  const stored = storedRecord();
  writeKey(UPCOMING_ADDED_KEY, "1");
  if (!stored || !Array.isArray(stored.rightNowQuickFilters) || prefs.rightNowQuickFilters.includes("upcoming")) return prefs;
  const rightNowQuickFilters: Preferences["rightNowQuickFilters"] = [...prefs.rightNowQuickFilters, "upcoming"];
  // The stored record is changed in place: fields still waiting to move elsewhere stay in it.
  writeKey(PREFERENCES_KEY, JSON.stringify({ ...stored, rightNowQuickFilters }));
  return { ...prefs, rightNowQuickFilters };
}

function legacyRightNow() {
  const stored = storedRecord();
  return stored ? { activeRightNowId: stored.activeRightNowId, activeRightNowExpiresAt: stored.activeRightNowExpiresAt } : null;
}

function dropLegacyRightNow(): void {
  const stored = storedRecord();
  if (!stored) return;
  delete stored.activeRightNowId;
  delete stored.activeRightNowExpiresAt;
  delete stored.activeRightNowHidden;
  writeKey(PREFERENCES_KEY, JSON.stringify(stored));
}

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [prefs, setPrefs] = useState<Preferences>(loadPreferences);
  const current = useRef(prefs);
  const [isLoading, setLoading] = useState(true);

  useEffect(() => {
    applyLook(current.current);
    setLoading(false);
    return followSystemScheme();
  }, []);

  const setPreferences = useCallback(async (update: Partial<Preferences>) => {
    const result = validatePreferences({ ...current.current, ...update });
    if (!result.ok) {
      logger.warn("Validation failed in setPreferences:", result.error);
      throw new Error(result.error);
    }
    current.current = result.value;
    setPrefs(result.value);
    applyLook(result.value);
    writeKey(PREFERENCES_KEY, JSON.stringify(storedForm(result.value)));
    if (memberRef.current) await saveMemberGroups(update, result.value);
  }, []);

  // The member's own location and Right Now state: cleared on a change of
  // member, read back once that member's settings are ready.
  const { userId, settingsReady } = useSessionStatus();
  const memberRef = useRef(userId);
  memberRef.current = userId;
  useEffect(() => {
    const cleared = { ...current.current, ...NO_RIGHT_NOW };
    current.current = cleared;
    setPrefs(cleared);
  }, [userId]);
  useEffect(() => {
    if (!userId || !settingsReady) return;
    let alive = true;
    const legacy = legacyRightNow();
    void loadMemberGroups(legacy).then(({ fields, movedLegacy }) => {
      if (movedLegacy) dropLegacyRightNow();
      if (!alive) return;
      const result = validatePreferences({ ...current.current, ...fields });
      if (!result.ok) return logger.warn("[preferences] stored location or Right Now state unusable:", result.error);
      current.current = result.value;
      setPrefs(result.value);
    }, (error) => logger.warn("[preferences] could not read the member's location or Right Now state", error));
    return () => {
      alive = false;
    };
  }, [userId, settingsReady]);

  const value = useMemo(() => ({ ...prefs, isLoading, setPreferences }), [prefs, isLoading, setPreferences]);
  return <PreferencesContext.Provider value={value}>{children}</PreferencesContext.Provider>;
}

export function usePreferences(): PreferencesContextValue {
  const value = useContext(PreferencesContext);
  if (!value) throw new Error("usePreferences outside PreferencesProvider");
  return value;
}
