import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { isShellPresent, listen } from "../bridge";
import { removeKey, writeKey } from "../lib/storage";
import { nativeBridge } from "../native/useNativeBridge";
import { logger } from "./logger";

// Who is signed in, as the native side reports it. Profile ids stay text so
// that ids beyond 2^53 keep every digit.

export interface SessionState {
  userId: string | null;
  isLoading: boolean;
  settingsReady: boolean;
  tokenExpired: boolean;
  setUser(userId: string | null): void;
  logout(): Promise<void>;
}

const SessionContext = createContext<SessionState | null>(null);

function idText(value: unknown): string | null {
  if (typeof value === "string" && value !== "") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return null;
}

export function SessionProvider({ children }: { children: ReactNode }) {
  const [userId, setUserId] = useState<string | null>(null);
  const [isLoading, setLoading] = useState(true);
  const [tokenExpired, setTokenExpired] = useState(false);

  const setUser = useCallback((id: string | null) => {
    setUserId(id);
    setTokenExpired(false);
    if (id) writeKey("qv-user-id", id);
    else removeKey("qv-user-id");
  }, []);

  useEffect(() => {
    let alive = true;
    const check = isShellPresent()
      ? nativeBridge().callMethod<unknown>("auth_state").then(idText)
      : Promise.resolve(null);
    check
      .catch((error) => {
        logger.warn("[Auth] auth_state failed", error);
        return null;
      })
      .then((id) => {
        if (!alive) return;
        setUser(id);
        setLoading(false);
      });
    const expire = () => setTokenExpired(true);
    window.addEventListener("qv:token-expired", expire);
    const unlisten = listen<{ unauthorized?: boolean }>("auth:session-error", (e) => {
      if (e.payload?.unauthorized === true) expire();
    });
    return () => {
      alive = false;
      window.removeEventListener("qv:token-expired", expire);
      void unlisten.then((u) => u());
    };
  }, [setUser]);

  const logout = useCallback(async () => {
    try {
      await nativeBridge().callMethod("logout");
    } catch (error) {
      logger.warn("[Auth] logout failed", error);
    }
    setUser(null);
  }, [setUser]);

  const value = useMemo(
    () => ({ userId, isLoading, settingsReady: userId !== null && !isLoading, tokenExpired, setUser, logout }),
    [userId, isLoading, tokenExpired, setUser, logout],
  );
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionState {
  const value = useContext(SessionContext);
  if (!value) throw new Error("useSession outside SessionProvider");
  return value;
}
