import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate, useSearchParams } from "react-router";
import { listen } from "../../bridge";
import {
  BIRTHDAY_PART_LENGTH, birthdayFromParts, birthdayPartOrder, birthdayProblem, DEFAULT_POLICY, passwordRules, readPolicy,
  type BirthdayPart, type BirthdayParts, type PasswordPolicy,
} from "../../lib/signUpRules";
import { nativeBridge, serviceApi } from "../../native/useNativeBridge";
import { errorKind, providerName, type Provider } from "../../state/authErrors";
import { logger } from "../../state/logger";
import { useSession } from "../../state/SessionProvider";

// Pieces the account screens share: the password field, the password rules,
// the details step of sign-up, the provider buttons and the legal notice.

export function PasswordField({ value, onChange, autoComplete, label }: {
  value: string; onChange(v: string): void; autoComplete: string; label?: string;
}) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  const name = label ?? t("auth.password", "Password");
  return (
    <div className="field-row">
      <input className="field" type={shown ? "text" : "password"} autoComplete={autoComplete} aria-label={name}
        placeholder={name} value={value} onChange={(e) => onChange(e.target.value)} />
      <button className="btn ghost" type="button" onClick={() => setShown((s) => !s)}
        aria-label={shown ? t("auth.hidePassword", "Hide password") : t("auth.showPassword", "Show password")}>
        {shown ? t("auth.hide", "Hide") : t("auth.show", "Show")}
      </button>
    </div>
  );
}

let policyLoad: Promise<PasswordPolicy> | null = null;

/** The service's password rules, fetched once per page load. */
export function usePasswordPolicy(): PasswordPolicy {
  const [policy, setPolicy] = useState(DEFAULT_POLICY);
  useEffect(() => {
    policyLoad ??= serviceApi().getConfig().then(readPolicy, () => DEFAULT_POLICY);
    let alive = true;
    void policyLoad.then((p) => alive && setPolicy(p));
    return () => {
      alive = false;
    };
  }, []);
  return policy;
}

export function PasswordRules({ password, policy }: { password: string; policy: PasswordPolicy }) {
  const { t } = useTranslation();
  return (
    <ul className="rules" aria-label={t("auth.password_rules.title", "Password rules")}>
      {passwordRules(password, policy).map((rule) => (
        <li key={rule.id} data-met={rule.met}>
          {rule.met ? "✓ " : "○ "}
          {t(rule.key, rule.text, { n: policy.passwordMinLength })}
        </li>
      ))}
    </ul>
  );
}

export function allRulesMet(password: string, policy: PasswordPolicy): boolean {
  return passwordRules(password, policy).every((r) => r.met);
}

export interface Details {
  birthday: string;
  inviteCode: string;
}

const BIRTHDAY_LABELS: Record<BirthdayPart, { key: string; text: string; placeholder: string }> = {
  month: { key: "auth.signUp.birthday_month", text: "Month", placeholder: "MM" },
  day: { key: "auth.signUp.birthday_day", text: "Day", placeholder: "DD" },
  year: { key: "auth.signUp.birthday_year", text: "Year", placeholder: "YYYY" },
};

/**
 * The date of birth as three numeric fields in the order of the page's
 * language. A date control would be shorter, but WebKitGTK's does not take
 * typed digits, so a keyboard user could never fill it in.
 */
function BirthdayFields({ parts, onChange }: { parts: BirthdayParts; onChange(parts: BirthdayParts): void }) {
  const { t, i18n } = useTranslation();
  return (
    <fieldset className="birthday">
      <legend>{t("auth.signUp.birthday", "Date of birth")}</legend>
      {birthdayPartOrder(i18n.language).map((part) => {
        const label = BIRTHDAY_LABELS[part];
        const name = t(label.key, label.text);
        return (
          <label key={part} data-part={part}>
            <span>{name}</span>
            <input className="field" aria-label={name} inputMode="numeric" pattern="[0-9]*" autoComplete={`bday-${part}`}
              maxLength={BIRTHDAY_PART_LENGTH[part]} placeholder={label.placeholder} value={parts[part]}
              onChange={(e) => onChange({ ...parts, [part]: e.target.value.replace(/\D/g, "").slice(0, BIRTHDAY_PART_LENGTH[part]) })} />
          </label>
        );
      })}
    </fieldset>
  );
}

/** Date of birth and invite code; submits only valid details. */
export function DetailsStep({ inviteRequired, busy, onSubmit, onBack, error }: {
  inviteRequired: boolean; busy: boolean; onSubmit(details: Details): void; onBack(): void; error: string | null;
}) {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const [parts, setParts] = useState<BirthdayParts>({ year: "", month: "", day: "" });
  const [inviteCode, setInvite] = useState(params.get("invite") ?? "");
  const birthday = birthdayFromParts(parts);
  const problem = birthdayProblem(birthday, new Date());
  const dateOk = birthday !== null && problem === null;
  const inviteOk = !inviteRequired || inviteCode.trim() !== "";
  return (
    <form className="card auth-form" onSubmit={(e) => {
      e.preventDefault();
      if (birthday !== null && dateOk && inviteOk && !busy) onSubmit({ birthday, inviteCode });
    }}>
      <h2>{t("auth.signUp.details_title", "Almost there")}</h2>
      <p>{t("auth.signUp.details_subtitle", "Just a few more details and your account is ready.")}</p>
      <BirthdayFields parts={parts} onChange={setParts} />
      {problem === "too_young" && <p role="alert">{t("auth.signUp.birthday_invalid", "You must be at least 18 years old.")}</p>}
      {problem === "not_a_date" && (
        <p role="alert">{t("auth.signUp.birthday_not_a_date", "Enter a real date: a month, a day and a year from 1900 on.")}</p>
      )}
      <label className="field-label">
        {inviteRequired ? t("auth.signUp.invite_required", "Invite code") : t("auth.signUp.invite_optional", "Invite code (optional)")}
        <input className="field" value={inviteCode} onChange={(e) => setInvite(e.target.value)} />
      </label>
      {error && <p role="alert">{error}</p>}
      <div className="auth-actions">
        <button className="btn" type="submit" disabled={!dateOk || !inviteOk || busy}>
          {busy ? t("auth.signUp.creating", "Creating account...") : t("auth.signUp.create", "Create account")}
        </button>
        <button className="btn ghost" type="button" onClick={onBack}>{t("auth.back", "Back")}</button>
      </div>
    </form>
  );
}

/** Which provider button waits for its "auth:google" answer. */
const usedCodes = new Set<string>();

interface GoogleEvent {
  provider?: string;
  code?: string;
  error?: string;
}

const PROVIDER_TEXTS = {
  failed: (p: Provider) => [`auth.provider.${p}_failed`, `Signing in with ${providerName(p)} didn't work. Please try again.`],
  unverified: (p: Provider) => [`auth.provider.${p}_unverified`,
    `The e-mail address of this ${providerName(p)} account isn't confirmed. Confirm it with ${providerName(p)} first, then try again.`],
  expired: (p: Provider) => [`auth.provider.${p}_expired`, `That took too long. Please sign in with ${providerName(p)} again.`],
} as const;

export function ProviderButtons({ addProfile }: { addProfile: boolean }) {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const location = useLocation();
  const [available, setAvailable] = useState<Provider[]>([]);
  const [waiting, setWaiting] = useState<Provider | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const waitingRef = useRef<Provider | null>(null);
  waitingRef.current = waiting;

  useEffect(() => {
    let alive = true;
    void Promise.all((["apple", "google"] as Provider[]).map((provider) =>
      nativeBridge().callMethod<boolean>("google_sign_in_available", { provider }).then((ok) => (ok === true ? provider : null), () => null),
    )).then((list) => alive && setAvailable(list.filter((p): p is Provider => p !== null)));
    return () => {
      alive = false;
    };
  }, []);

  const useResult = async (provider: Provider, event: GoogleEvent) => {
    if (event.code) {
      if (usedCodes.has(event.code)) return;
      usedCodes.add(event.code);
      setBusy(true);
      setMessage(null);
      try {
        const result = await session.googleSignIn(event.code, provider);
        if (result) {
          navigate(`/auth/google/sign-up${addProfile ? "?mode=add-profile" : ""}`, {
            state: { code: event.code, email: result.accountRequired, provider },
          });
        } else navigate("/", { replace: true });
      } catch {
        // The session shows the error.
      } finally {
        setBusy(false);
        setWaiting(null);
      }
      return;
    }
    setWaiting(null);
    const error = event.error ?? "";
    if (error !== "cancelled") {
      const [key, text] = error === "unverified_email" ? PROVIDER_TEXTS.unverified(provider)
        : error === "expired" ? PROVIDER_TEXTS.expired(provider) : PROVIDER_TEXTS.failed(provider);
      setMessage(t(key, text));
    }
    void nativeBridge().callMethod("google_sign_in_cancel").catch((e) => logger.warn("[Auth] google_sign_in_cancel failed", e));
  };

  useEffect(() => {
    const unlisten = listen<GoogleEvent>("auth:google", (e) => {
      const provider = e.payload?.provider === "apple" ? "apple" : e.payload?.provider === "google" ? "google" : null;
      if (!provider || waitingRef.current !== provider) return;
      void useResult(provider, e.payload);
    });
    return () => void unlisten.then((stop) => stop());
  });

  // A code or error handed over by the provider return page.
  useEffect(() => {
    const state = location.state as { providerResult?: GoogleEvent & { provider: Provider } } | null;
    const result = state?.providerResult;
    if (result) void useResult(result.provider, result);
    // Runs once for the state the page arrived with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const begin = async (provider: Provider) => {
    setMessage(null);
    setWaiting(provider);
    try {
      await nativeBridge().callMethod("google_sign_in_begin", { provider });
    } catch (e) {
      setWaiting(null);
      const [key, text] = PROVIDER_TEXTS.failed(provider);
      setMessage(errorKind(e) === "RateLimited"
        ? t("auth.toasts.rate_limited", "Too many attempts. Please try again later.")
        : t(key, text));
    }
  };

  if (available.length === 0) return null;
  return (
    <div className="provider-buttons">
      {busy && <p role="status">{t("auth.provider.signing_in", "Signing you in…")}</p>}
      {available.includes("google") && (
        <button className="btn ghost" type="button" disabled={busy} onClick={() => void begin("google")}>
          {t("auth.provider.google", "Continue with Google")}
        </button>
      )}
      {available.includes("apple") && (
        <button className="btn ghost" type="button" disabled={busy} onClick={() => void begin("apple")}>
          {t("auth.provider.apple", "Continue with Apple")}
        </button>
      )}
      {message && <p role="alert">{message}</p>}
    </div>
  );
}

const LEGAL = [
  { id: "terms", key: "auth.legal.terms", text: "Terms" },
  { id: "privacy", key: "auth.legal.privacy", text: "Privacy Policy" },
  { id: "cookies", key: "auth.legal.cookies", text: "Cookie Policy" },
] as const;

export function LegalNotice() {
  const { t } = useTranslation();
  const [open, setOpen] = useState<(typeof LEGAL)[number] | null>(null);
  const [urls, setUrls] = useState<Record<string, string>>({});
  useEffect(() => {
    if (!open) return;
    void serviceApi().getLegalAgreementsInfo().then((info) => {
      const found: Record<string, string> = {};
      for (const [id, doc] of Object.entries(info)) if (doc?.url?.startsWith("https://")) found[id] = doc.url;
      setUrls(found);
    }, (e) => logger.warn("[Auth] could not read the legal pages", e));
  }, [open]);
  const url = open ? urls[open.id] : undefined;
  return (
    <p className="legal-notice">
      {t("auth.legal.notice", "By continuing you agree to our")}{" "}
      {LEGAL.map((doc, i) => (
        <span key={doc.id}>
          <button className="link" type="button" onClick={() => setOpen(doc)}>{t(doc.key, doc.text)}</button>
          {i < LEGAL.length - 1 ? ", " : "."}
        </span>
      ))}
      {open && (
        <span role="dialog" aria-label={t(open.key, open.text)} className="sheet">
          <strong>{t(open.key, open.text)}</strong>
          {url && (
            <button className="btn" type="button"
              onClick={() => void nativeBridge().callMethod("plugin:opener|open_url", { url })
                .catch((e) => logger.warn("[Auth] could not open the legal page", e))}>
              {t("auth.legal.open", "Open")}
            </button>
          )}
          <button className="btn ghost" type="button" onClick={() => setOpen(null)}>{t("common.close", "Close")}</button>
        </span>
      )}
    </p>
  );
}
