import { asBanned, recogniseAppError, type BanInfo } from "../lib/errors";

// The texts account operations show for their failures. Each rule gives a
// translation key and its English text; `detail` carries the error's own text
// where the rule says so.

export interface AuthErrorText {
  key: string;
  text: string;
  detail?: string;
  values?: Record<string, string>;
}

export type Provider = "google" | "apple";
export const providerName = (p: Provider) => (p === "apple" ? "Apple" : "Google");

/** The `code` of an Api or Unauthorized error. */
export function errorCode(error: unknown): string | null {
  const recognised = recogniseAppError(error);
  if (!recognised || (recognised.kind !== "Api" && recognised.kind !== "Unauthorized")) return null;
  const m = recognised.message;
  return typeof m === "object" && m !== null && typeof (m as { code?: unknown }).code === "string" ? (m as { code: string }).code : null;
}

export function errorKind(error: unknown): string | null {
  return recogniseAppError(error)?.kind ?? null;
}

function detailOf(error: unknown): string | undefined {
  return recogniseAppError(error)?.prettyMessage;
}

function generic(error: unknown, fallback: AuthErrorText): AuthErrorText {
  const kind = errorKind(error);
  if (kind === "Connect") {
    return { key: "auth.errors.connect", text: "Couldn't connect. Check your internet connection and try again.", detail: detailOf(error) };
  }
  if (kind === "Http") return { ...fallback, detail: detailOf(error) };
  const pretty = recogniseAppError(error)?.prettyMessage;
  if (pretty) return { key: "", text: pretty };
  return fallback;
}

export function signInErrorText(error: unknown): AuthErrorText {
  if (errorCode(error) === "invalid_credentials") {
    return { key: "auth.errors.invalid_credentials", text: "Invalid email or password. Please check your credentials and try again." };
  }
  return generic(error, { key: "auth.errors.sign_in_failed", text: "Sign-in failed. Please try again." });
}

const SIGN_UP_CODES: Record<string, AuthErrorText> = {
  validation_failed: { key: "auth.errors.validation_failed", text: "Please check your email address and date of birth. You must be at least 18 years old." },
  email_taken: { key: "auth.errors.email_taken", text: "An account with this email address already exists." },
  password_too_weak: { key: "auth.errors.password_too_weak", text: "This password doesn't meet the requirements yet." },
  invite_required: { key: "auth.errors.invite_required", text: "Registration is currently by invitation only. Please enter an invite code." },
  invite_invalid: { key: "auth.errors.invite_invalid", text: "This invite code is invalid, expired or already used." },
};

/** What a provider sign-in can end in, by provider. */
export const PROVIDER_TEXTS: Record<"failed" | "unverified" | "expired", Record<Provider, AuthErrorText>> = {
  failed: {
    google: { key: "auth.errors.google_failed", text: "Signing in with Google didn't work. Please try again." },
    apple: { key: "auth.errors.apple_failed", text: "Signing in with Apple didn't work. Please try again." },
  },
  unverified: {
    google: { key: "auth.errors.google_unverified", text: "The e-mail address of this Google account isn't confirmed. Confirm it with Google first, then try again." },
    apple: { key: "auth.errors.apple_unverified", text: "The e-mail address of this Apple account isn't confirmed. Confirm it with Apple first, then try again." },
  },
  expired: {
    google: { key: "auth.errors.google_expired", text: "That took too long. Please sign in with Google again." },
    apple: { key: "auth.errors.apple_expired", text: "That took too long. Please sign in with Apple again." },
  },
};

export function signUpErrorText(error: unknown, provider?: Provider): AuthErrorText {
  const code = errorCode(error);
  if (provider && code === "invalid_credentials") {
    return PROVIDER_TEXTS.expired[provider];
  }
  if (code && SIGN_UP_CODES[code]) return SIGN_UP_CODES[code];
  if (code === "invalid_credentials") return signInErrorText(error);
  return generic(error, { key: "auth.errors.sign_up_failed", text: "Sign-up failed. Please try again." });
}

export function providerSignInErrorText(error: unknown, provider: Provider): AuthErrorText {
  if (errorCode(error) === "email_taken") {
    return {
      key: "auth.errors.provider_email_taken",
      text: "There's already an account with this e-mail address, and it signs in another way. Signing in with {{provider}} doesn't work for it. Sign in the way you created the account, for example with your e-mail address and password.",
      values: { provider: providerName(provider) },
    };
  }
  if (errorCode(error) === "invalid_credentials") return signInErrorText(error);
  return generic(error, PROVIDER_TEXTS.failed[provider]);
}

/** The ban an error carries, with the profile id to show it for, or null. */
export function banFromError(error: unknown, knownProfileId: string | null): { info: BanInfo; profileId: string | null } | null {
  const info = asBanned(error);
  if (!info) return null;
  const own = info.profileId !== null && /^[1-9]\d*$/.test(String(info.profileId)) ? String(info.profileId) : null;
  return { info, profileId: knownProfileId ?? own };
}
