import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { readStoredPreferences, storedForm, validatePreferences, type Preferences } from "../lib/preferences";
import { readKey, writeKey } from "../lib/storage";
import { hasFinePointer } from "./inputKind";
import { applyLook } from "./look";
import { logger } from "./logger";

export const PREFERENCES_KEY = "app_preferences";

export interface PreferencesContextValue extends Preferences {
  isLoading: boolean;
  setPreferences(update: Partial<Preferences>): Promise<void>;
}

const PreferencesContext = createContext<PreferencesContextValue | null>(null);

export function loadPreferences(): Preferences {
  try {
    return readStoredPreferences(readKey(PREFERENCES_KEY), hasFinePointer());
  } catch (error) {
    logger.warn("Failed to load preferences:", error);
    return readStoredPreferences(null, hasFinePointer());
  }
}

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [prefs, setPrefs] = useState<Preferences>(loadPreferences);
  const current = useRef(prefs);
  const [isLoading, setLoading] = useState(true);

  useEffect(() => {
    applyLook(current.current);
    setLoading(false);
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
  }, []);

  const value = useMemo(() => ({ ...prefs, isLoading, setPreferences }), [prefs, isLoading, setPreferences]);
  return <PreferencesContext.Provider value={value}>{children}</PreferencesContext.Provider>;
}

export function usePreferences(): PreferencesContextValue {
  const value = useContext(PreferencesContext);
  if (!value) throw new Error("usePreferences outside PreferencesProvider");
  return value;
}
