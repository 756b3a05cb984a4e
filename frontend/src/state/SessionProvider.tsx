import { useQueryClient } from "@tanstack/react-query";
import i18next from "i18next";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isShellPresent, listen } from "../bridge";
import { showToast } from "../app/toasts";
import { inviterPendingKey } from "../app/guardSteps";
import { pageDatabases } from "../data/profileDb";
import { contactStatus } from "../data/stores";
import { humanMessage, isBanInfo, type BanInfo } from "../lib/errors";
import { readKey, removeKey, writeKey } from "../lib/storage";
import { nativeBridge } from "../native/useNativeBridge";
import { readRestriction, type AccountStatus, type Restriction } from "./accountStatus";
import {
  banFromError, errorKind, providerSignInErrorText, signInErrorText, signUpErrorText, type AuthErrorText, type Provider,
} from "./authErrors";
import { logger } from "./logger";
import { runMemberSteps } from "./memberPipeline";

// Who is signed in, as the native side reports it, and the account
// operations. The page never sees passwords after sending them nor any token.
// Profile ids stay text so that ids beyond 2^53 keep every digit.

export interface SavedAccount {
  profileId: string;
  email: string;
  lastUsedAt: number | null;
}

export interface SessionError {
  message: string;
  detail?: string;
}

export interface SignUpInput {
  email: string;
  password: string;
  birthday: number;
  inviteCode: string | null;
}

/** Who is signed in and how the session stands; changes often. */
export interface SessionStatus {
  userId: string | null;
  isLoading: boolean;
  error: SessionError | null;
  settingsReady: boolean;
  tokenExpired: boolean;
  accountStatus: AccountStatus | null;
  savedAccounts: SavedAccount[];
}

/** The account operations; the same functions for the page's whole life. */
export interface SessionActions {
  setUser(userId: string | null): void;
  login(email: string, password: string, options?: { keepDevice?: boolean }): Promise<void>;
  signUp(input: SignUpInput): Promise<void>;
  googleSignIn(code: string, provider: Provider): Promise<{ accountRequired: string } | null>;
  googleSignUp(input: { code: string; provider: Provider; birthday: number; inviteCode: string | null }): Promise<void>;
  logout(): Promise<void>;
  checkAuth(): Promise<void>;
  acceptBanAgreement(): Promise<void>;
  switchAccount(profileId: string): Promise<void>;
  removeSavedAccount(profileId: string): Promise<void>;
  refreshSavedAccounts(): Promise<void>;
  clearError(): void;
  setTokenExpired(): void;
  /** Shows an account status screen (the developer screens replay them). */
  showAccountStatus(status: AccountStatus | null): void;
}

export type SessionState = SessionStatus & SessionActions;

// Two contexts, so that a component using only the operations is not drawn
// again on every change of a flag.
const StatusContext = createContext<SessionStatus | null>(null);
const ActionsContext = createContext<SessionActions | null>(null);
const BAN_KEY = "qv-ban-status";
const SLOW_READY_MS = 3000;
const SLOW_FIRST_READY_MS = 5000;
const pageStartedAt = Date.now();

export function idText(value: unknown): string | null {
  if (typeof value === "string" && /^\d+$/.test(value)) return value;
  if (typeof value === "number" && Number.isSafeInteger(value) && value > 0) return String(value);
  return null;
}

function readSavedAccounts(value: unknown): SavedAccount[] {
  if (!Array.isArray(value)) return [];
  const out: SavedAccount[] = [];
  for (const entry of value) {
    const id = idText((entry as { profileId?: unknown })?.profileId);
    if (!id) continue;
    const { email, lastUsedAt } = entry as { email?: unknown; lastUsedAt?: unknown };
    out.push({ profileId: id, email: typeof email === "string" ? email : "", lastUsedAt: typeof lastUsedAt === "number" ? lastUsedAt : null });
  }
  return out;
}

function readStoredBan(): { info: BanInfo; profileId: string | null } | null {
  try {
    const stored = JSON.parse(readKey(BAN_KEY) ?? "null") as { info?: unknown; profileId?: unknown } | null;
    if (stored && isBanInfo(stored.info)) return { info: stored.info, profileId: idText(stored.profileId) };
  } catch {
    // A damaged entry counts as none.
  }
  return null;
}

/** A sign-in the service accepted without naming the profile: nothing to sign in. */
const noProfileError = () => ({ kind: "Http", message: i18next.t("auth.errors.no_profile", "The service did not say which account to sign in to.") });

const say = (text: AuthErrorText) => (text.key ? i18next.t(text.key, text.text, text.values ?? {}) : text.text);
const TOASTS = {
  rateLimited: { key: "auth.toasts.rate_limited", text: "Too many attempts. Please try again later." },
  loginSuccess: { key: "auth.toasts.login_success", text: "Login successful" },
  accountCreated: { key: "auth.toasts.account_created", text: "Account created" },
  switchedAccount: { key: "auth.toasts.switched_account", text: "Switched account" },
  loggedOut: { key: "auth.toasts.logged_out", text: "Logged out" },
};
type ToastText = (typeof TOASTS)[keyof typeof TOASTS];
const toast = (text: ToastText) => showToast(i18next.t(text.key, text.text));

interface SignedIn {
  profileId?: unknown;
  restriction?: unknown;
}

export function SessionProvider({ children }: { children: ReactNode }) {
  const queryClient = useQueryClient();
  const [userId, setUserId] = useState<string | null>(null);
  const [isLoading, setLoading] = useState(true);
  const [error, setError] = useState<SessionError | null>(null);
  const [settingsReady, setSettingsReady] = useState(false);
  const [tokenExpired, setExpired] = useState(false);
  const [accountStatus, setAccountStatus] = useState<AccountStatus | null>(null);
  const [savedAccounts, setSavedAccounts] = useState<SavedAccount[]>([]);
  const checked = useRef(false);
  const userRef = useRef<string | null>(null);
  userRef.current = userId;
  const savedRef = useRef<SavedAccount[]>([]);
  savedRef.current = savedAccounts;

  const setUser = useCallback((id: string | null) => {
    setUserId(id);
    setExpired(false);
    if (id) {
      setError(null);
      setAccountStatus(null);
    } else {
      setAccountStatus(null);
    }
  }, []);

  const refreshSavedAccounts = useCallback(async () => {
    try {
      setSavedAccounts(readSavedAccounts(await nativeBridge().callMethod("list_saved_accounts")));
    } catch (e) {
      logger.warn("[Auth] list_saved_accounts failed", e);
    }
  }, []);

  const applyRestriction = useCallback((value: unknown): boolean => {
    const restriction = readRestriction(value);
    if (restriction) setAccountStatus({ kind: "restriction", restriction });
    return restriction !== null;
  }, []);

  /** The ban rule every operation tries first; a rate limit only toasts. */
  const failed = useCallback((e: unknown, email: string | null, text: AuthErrorText | null): never => {
    const known = email ? (savedRef.current.find((a) => a.email.toLowerCase() === email.toLowerCase())?.profileId ?? null) : null;
    const ban = banFromError(e, known);
    if (ban) setAccountStatus({ kind: "banned", info: ban.info, profileId: ban.profileId });
    else if (errorKind(e) === "RateLimited") toast(TOASTS.rateLimited);
    if (text) setError({ message: say(text), ...(text.detail ? { detail: text.detail } : {}) });
    throw e;
  }, []);

  /** Runs an account command; a success signs the answer's profile in. */
  const signingIn = useCallback(
    async (command: string, args: Record<string, unknown>, email: string | null, texts: (e: unknown) => AuthErrorText, okToast: ToastText | null) => {
      setLoading(true);
      setError(null);
      try {
        const answer = await nativeBridge().callMethod<SignedIn>(command, args);
        const id = idText(answer?.profileId);
        if (!id) throw noProfileError();
        setUser(id);
        void refreshSavedAccounts();
        const restricted = applyRestriction(answer?.restriction);
        if (okToast && !restricted) toast(okToast);
        return id;
      } catch (e) {
        return failed(e, email, texts(e));
      } finally {
        setLoading(false);
      }
    },
    [applyRestriction, failed, refreshSavedAccounts, setUser],
  );

  const checkAuth = useCallback(async () => {
    setLoading(true);
    try {
      const id = idText(await nativeBridge().callMethod("auth_state"));
      if (id) {
        removeKey(BAN_KEY);
        setUser(id);
        void refreshSavedAccounts();
        void nativeBridge()
          .callMethod("account_restriction")
          .then(applyRestriction)
          .catch((e) => logger.warn("[Auth] account_restriction check failed", e));
      } else {
        setUser(null);
        const stored = readStoredBan();
        if (stored) setAccountStatus({ kind: "banned", info: stored.info, profileId: stored.profileId });
      }
    } catch (e) {
      if (errorKind(e) === "NotInitialized") {
        logger.warn("[Auth] checkAuth: client NotInitialized, clearing user");
        setUser(null);
      } else {
        setError({ message: humanMessage(e, "Failed to check auth status") });
      }
    } finally {
      checked.current = true;
      setLoading(false);
    }
  }, [applyRestriction, refreshSavedAccounts, setUser]);

  // Start-up check and the native session events.
  useEffect(() => {
    if (!isShellPresent()) {
      setLoading(false);
      return;
    }
    void checkAuth();
    const expire = () => setExpired(true);
    window.addEventListener("qv:token-expired", expire);
    const unlisteners = [
      listen<{ unauthorized?: boolean }>("auth:session-error", (e) => {
        if (e.payload?.unauthorized === true) expire();
      }),
      listen<unknown>("auth:banned", (e) => {
        if (isBanInfo(e.payload)) setAccountStatus({ kind: "banned", info: e.payload, profileId: userRef.current });
        else logger.warn("[Auth] auth:banned event with unexpected payload", e.payload);
      }),
      listen<unknown>("auth:restriction", (e) => {
        if (!applyRestriction(e.payload)) logger.warn("[Auth] auth:restriction event with unexpected payload", e.payload);
      }),
    ];
    return () => {
      window.removeEventListener("qv:token-expired", expire);
      for (const u of unlisteners) void u.then((stop) => stop());
    };
  }, [checkAuth, applyRestriction]);

  // A ban shown when the app closes is shown again at the next start.
  useEffect(() => {
    if (!checked.current) return;
    if (accountStatus?.kind === "banned") writeKey(BAN_KEY, JSON.stringify({ info: accountStatus.info, profileId: accountStatus.profileId }));
    else removeKey(BAN_KEY);
  }, [accountStatus]);

  // The member pipeline: whenever the signed-in user settles to a new value.
  const settled = useRef<{ id: string | null } | null>(null);
  const memberRun = useRef(0);
  useEffect(() => {
    if (isLoading) return;
    const previous = settled.current;
    if (previous && previous.id === userId) return;
    settled.current = { id: userId };
    if (userId) writeKey("qv-user-id", userId);
    else removeKey("qv-user-id");
    // A later member change supersedes this run; a loading flag flipping meanwhile does not.
    const run = ++memberRun.current;
    const isCurrent = () => memberRun.current === run;
    const started = Date.now();
    setSettingsReady(false);
    if (previous?.id) queryClient.clear();
    contactStatus().setAccount(userId);
    void (async () => {
      const dbStarted = Date.now();
      try {
        await pageDatabases().switchTo(userId);
      } catch (e) {
        logger.warn("[profile-db] could not open the member's database", e);
      }
      const profileDbMs = Date.now() - dbStarted;
      if (!isCurrent()) return;
      const cacheMs = await runMemberSteps({ profileId: userId, isCurrent });
      if (!isCurrent()) return;
      const totalMs = Date.now() - started;
      const sinceLaunchMs = Date.now() - pageStartedAt;
      if (totalMs > SLOW_READY_MS || (!previous && sinceLaunchMs > SLOW_FIRST_READY_MS)) {
        logger.warn("[Auth] slow settings ready", {
          sinceLaunchMs, startedSinceLaunchMs: started - pageStartedAt, totalMs, profileDbMs, cacheMs,
        });
      }
      setSettingsReady(true);
    })();
  }, [isLoading, userId, queryClient]);

  const login = useCallback(
    async (email: string, password: string, options: { keepDevice?: boolean } = {}) => {
      const args: Record<string, unknown> = { email, password };
      if (options.keepDevice !== undefined) args.keepDevice = options.keepDevice;
      await signingIn("login", args, email, signInErrorText, TOASTS.loginSuccess);
    },
    [signingIn],
  );

  const signUp = useCallback(
    async ({ email, password, birthday, inviteCode }: SignUpInput) => {
      const invite = inviteCode?.trim() || null;
      const id = await signingIn("create_account", { email, password, birthday, pushToken: null, inviteCode: invite }, email,
        (e) => signUpErrorText(e), TOASTS.accountCreated);
      if (invite) writeKey(inviterPendingKey(id), "true");
    },
    [signingIn],
  );

  const googleSignIn = useCallback(
    async (code: string, provider: Provider) => {
      setLoading(true);
      setError(null);
      try {
        const answer = await nativeBridge().callMethod<SignedIn & { status?: string; email?: string }>("google_sign_in", { code });
        if (answer?.status === "accountRequired") return { accountRequired: typeof answer.email === "string" ? answer.email : "" };
        const id = idText(answer?.profileId);
        if (!id) throw noProfileError();
        setUser(id);
        void refreshSavedAccounts();
        if (!applyRestriction(answer?.restriction)) toast(TOASTS.loginSuccess);
        return null;
      } catch (e) {
        return failed(e, null, providerSignInErrorText(e, provider));
      } finally {
        setLoading(false);
      }
    },
    [applyRestriction, failed, refreshSavedAccounts, setUser],
  );

  const googleSignUp = useCallback(
    async ({ code, provider, birthday, inviteCode }: { code: string; provider: Provider; birthday: number; inviteCode: string | null }) => {
      const invite = inviteCode?.trim() || null;
      const id = await signingIn("google_create_account", { code, birthday, pushToken: null, inviteCode: invite }, null,
        (e) => signUpErrorText(e, provider), TOASTS.accountCreated);
      if (invite) writeKey(inviterPendingKey(id), "true");
    },
    [signingIn],
  );

  const switchAccount = useCallback(
    async (profileId: string) => {
      setLoading(true);
      setError(null);
      try {
        const answer = await nativeBridge().callMethod<SignedIn>("switch_account", { profileId });
        const id = idText(answer?.profileId) ?? profileId;
        setUser(id);
        void refreshSavedAccounts();
        if (!applyRestriction(answer?.restriction)) toast(TOASTS.switchedAccount);
      } catch (e) {
        const message = humanMessage(e, i18next.t("auth.errors.switch_failed", "Failed to switch account"));
        showToast(message);
        failed(e, null, { key: "", text: message });
      } finally {
        setLoading(false);
      }
    },
    [applyRestriction, failed, refreshSavedAccounts, setUser],
  );

  const removeSavedAccount = useCallback(async (profileId: string) => {
    try {
      await nativeBridge().callMethod("remove_saved_account", { profileId });
      setSavedAccounts((list) => list.filter((a) => a.profileId !== profileId));
    } catch (e) {
      showToast(humanMessage(e, i18next.t("auth.errors.remove_failed", "Failed to remove saved account")));
    }
  }, []);

  const logout = useCallback(async () => {
    try {
      await nativeBridge().callMethod("logout");
      setUser(null);
      toast(TOASTS.loggedOut);
    } catch (e) {
      logger.warn("[Auth] logout failed", e);
      showToast(humanMessage(e, i18next.t("auth.errors.logout_failed", "Logout failed")));
      // The page drops the member either way, so an expired session never traps them.
      setUser(null);
    }
  }, [setUser]);

  const acceptBanAgreement = useCallback(async () => {
    try {
      const answer = await nativeBridge().callMethod<SignedIn>("accept_ban_agreement");
      if (!applyRestriction(answer?.restriction)) setAccountStatus(null);
    } catch (e) {
      if (errorKind(e) === "TokenExpired") setAccountStatus(null);
      throw e;
    }
  }, [applyRestriction]);

  // A timed ban: follow the account's ban changes over the real-time channel.
  const timedBan = accountStatus?.kind === "restriction" && accountStatus.restriction.kind === "timedBan";
  const wasTimedBan = useRef(false);
  useEffect(() => {
    if (wasTimedBan.current && !timedBan && userId) {
      void nativeBridge().callMethod("ws_reconnect").catch((e) => logger.warn("[Auth] ws_reconnect after a ban failed", e));
    }
    wasTimedBan.current = timedBan;
    if (!timedBan || !userId || !isShellPresent()) return;
    void nativeBridge().callMethod("ws_connect").catch((e) => logger.warn("[Auth] ws_connect on the ban screen failed", e));
    const onChange = async () => {
      try {
        const answer = await nativeBridge().callMethod<SignedIn>("refresh_token");
        if (!applyRestriction(answer?.restriction)) setAccountStatus(null);
      } catch (e) {
        const ban = banFromError(e, userRef.current);
        if (ban) setAccountStatus({ kind: "banned", info: ban.info, profileId: ban.profileId });
        else if (errorKind(e) === "TokenExpired") setExpired(true);
        else logger.warn("[Auth] refresh after a ban change failed", e);
      }
    };
    const onEvent = () => void onChange();
    window.addEventListener("qv:account-ban-changed", onEvent);
    const unlisten = listen<{ kind?: string; data?: unknown }>("api-ws://event", (e) => {
      const text = e.payload?.kind === "message" ? e.payload.data : null;
      if (typeof text !== "string") return;
      try {
        const frame = JSON.parse(text) as { type?: string; data?: { change?: string } };
        if (frame.type === "account.changed" && frame.data?.change === "ban") window.dispatchEvent(new Event("qv:account-ban-changed"));
      } catch {
        // Not a frame for us.
      }
    });
    return () => {
      window.removeEventListener("qv:account-ban-changed", onEvent);
      void unlisten.then((stop) => stop());
    };
  }, [timedBan, userId, applyRestriction]);

  const clearError = useCallback(() => setError(null), []);
  const setTokenExpired = useCallback(() => setExpired(true), []);
  const status = useMemo<SessionStatus>(
    () => ({ userId, isLoading, error, settingsReady: settingsReady && userId !== null, tokenExpired, accountStatus, savedAccounts }),
    [userId, isLoading, error, settingsReady, tokenExpired, accountStatus, savedAccounts],
  );
  const actions = useMemo<SessionActions>(
    () => ({
      setUser, login, signUp, googleSignIn, googleSignUp, logout, checkAuth, acceptBanAgreement, switchAccount,
      removeSavedAccount, refreshSavedAccounts, clearError, setTokenExpired, showAccountStatus: setAccountStatus,
    }),
    [setUser, login, signUp, googleSignIn, googleSignUp, logout, checkAuth, acceptBanAgreement, switchAccount, removeSavedAccount,
      refreshSavedAccounts, clearError, setTokenExpired],
  );
  return (
    <ActionsContext.Provider value={actions}>
      <StatusContext.Provider value={status}>{children}</StatusContext.Provider>
    </ActionsContext.Provider>
  );
}

export function useSessionStatus(): SessionStatus {
  const value = useContext(StatusContext);
  if (!value) throw new Error("useSessionStatus outside SessionProvider");
  return value;
}

export function useSessionActions(): SessionActions {
  const value = useContext(ActionsContext);
  if (!value) throw new Error("useSessionActions outside SessionProvider");
  return value;
}

/** Both halves, for components that show the status and act on it. */
export function useSession(): SessionState {
  const status = useSessionStatus();
  const actions = useSessionActions();
  return useMemo(() => ({ ...status, ...actions }), [status, actions]);
}

export type { Restriction };
