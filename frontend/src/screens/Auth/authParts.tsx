import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate, useSearchParams } from "react-router";
import { useConfigQuery } from "../../api/queries";
import { openOutside } from "../../app/openOutside";
import { listen } from "../../bridge";
import { FormField } from "../../components/FormField";
import { useDialogFocus } from "../../components/useDialogFocus";
import { LEGAL_DOCUMENT_URLS } from "../../lib/appInfo";
import {
  BIRTHDAY_PART_LENGTH, birthdayFromParts, birthdayPartOrder, birthdayProblem, DEFAULT_POLICY, passwordRules, readPolicy,
  type BirthdayPart, type BirthdayParts, type PasswordPolicy,
} from "../../lib/signUpRules";
import { nativeBridge } from "../../native/useNativeBridge";
import { errorKind, PROVIDER_TEXTS, type Provider } from "../../state/authErrors";
import { logger } from "../../state/logger";
import { useSessionActions } from "../../state/SessionProvider";

// Pieces the account screens share: the password field, the password rules,
// the details step of sign-up, the provider buttons and the legal notice.

export function PasswordField({ value, onChange, autoComplete, label, error }: {
  value: string; onChange(v: string): void; autoComplete: string; label?: string; error?: ReactNode;
}) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  const name = label ?? t("auth.password", "Password");
  return (
    <FormField label={name} error={error}>
      {(field) => (
        <div className="field-row">
          <input {...field} className="field" type={shown ? "text" : "password"} autoComplete={autoComplete} aria-label={name}
            placeholder={name} value={value} onChange={(e) => onChange(e.target.value)} />
          <button className="btn ghost" type="button" onClick={() => setShown((s) => !s)}
            aria-label={shown ? t("auth.hide_password", "Hide password") : t("auth.show_password", "Show password")}>
            {shown ? t("auth.hide", "Hide") : t("auth.show", "Show")}
          </button>
        </div>
      )}
    </FormField>
  );
}

/** The e-mail field of the account screens, labelled like every other form field. */
export function EmailField({ value, onChange, error }: { value: string; onChange(v: string): void; error?: ReactNode }) {
  const { t } = useTranslation();
  const name = t("auth.email", "Email");
  return (
    <FormField label={name} error={error}>
      {(field) => (
        <input {...field} className="field" type="email" autoComplete="email" aria-label={name}
          placeholder={name} value={value} onChange={(e) => onChange(e.target.value)} />
      )}
    </FormField>
  );
}

/** The service's password rules; the built-in ones until (or unless) the configuration answers. */
export function usePasswordPolicy(): PasswordPolicy {
  const config = useConfigQuery();
  return config.data ? readPolicy(config.data) : DEFAULT_POLICY;
}

export function PasswordRules({ password, policy }: { password: string; policy: PasswordPolicy }) {
  const { t } = useTranslation();
  return (
    <ul className="rules" aria-label={t("auth.password_rules.title", "Password rules")}>
      {passwordRules(password, policy).map((rule) => (
        <li key={rule.id} data-met={rule.met}>
          {/* The glyph alone says nothing to a screen reader, so it carries its state as a name. */}
          <span role="img" aria-label={rule.met ? t("auth.password_rules.met", "Met") : t("auth.password_rules.not_met", "Not met")}>
            {rule.met ? "✓" : "○"}
          </span>{" "}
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
  month: { key: "auth.sign_up.birthday_month", text: "Month", placeholder: "MM" },
  day: { key: "auth.sign_up.birthday_day", text: "Day", placeholder: "DD" },
  year: { key: "auth.sign_up.birthday_year", text: "Year", placeholder: "YYYY" },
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
      <legend>{t("auth.sign_up.birthday", "Date of birth")}</legend>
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
      <h2>{t("auth.sign_up.details_title", "Almost there")}</h2>
      <p>{t("auth.sign_up.details_subtitle", "Just a few more details and your account is ready.")}</p>
      <BirthdayFields parts={parts} onChange={setParts} />
      {problem === "too_young" && <p role="alert">{t("auth.sign_up.birthday_invalid", "You must be at least 18 years old.")}</p>}
      {problem === "not_a_date" && (
        <p role="alert">{t("auth.sign_up.birthday_not_a_date", "Enter a real date: a month, a day and a year from 1900 on.")}</p>
      )}
      <label className="field-label">
        {inviteRequired ? t("auth.sign_up.invite_required", "Invite code") : t("auth.sign_up.invite_optional", "Invite code (optional)")}
        <input className="field" value={inviteCode} onChange={(e) => setInvite(e.target.value)} />
      </label>
      {error && <p role="alert">{error}</p>}
      <div className="auth-actions">
        <button className="btn" type="submit" disabled={!dateOk || !inviteOk || busy}>
          {busy ? t("auth.sign_up.creating", "Creating account...") : t("auth.sign_up.create", "Create account")}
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

export function ProviderButtons({ addProfile }: { addProfile: boolean }) {
  const { t } = useTranslation();
  const session = useSessionActions();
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
      const text = PROVIDER_TEXTS[error === "unverified_email" ? "unverified" : error === "expired" ? "expired" : "failed"][provider];
      setMessage(t(text.key, text.text));
    }
    void nativeBridge().callMethod("google_sign_in_cancel").catch((e) => logger.warn("[Auth] google_sign_in_cancel failed", e));
  };

  // Listens once for the screen's life; the latest handler reads the latest state.
  const resultRef = useRef(useResult);
  resultRef.current = useResult;
  useEffect(() => {
    const unlisten = listen<GoogleEvent>("auth:google", (e) => {
      const provider = e.payload?.provider === "apple" ? "apple" : e.payload?.provider === "google" ? "google" : null;
      if (!provider || waitingRef.current !== provider) return;
      void resultRef.current(provider, e.payload);
    });
    return () => void unlisten.then((stop) => stop());
  }, []);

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
      const text = PROVIDER_TEXTS.failed[provider];
      setMessage(errorKind(e) === "RateLimited"
        ? t("auth.toasts.rate_limited", "Too many attempts. Please try again later.")
        : t(text.key, text.text));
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

function LegalSheet({ doc, onClose }: { doc: (typeof LEGAL)[number]; onClose(): void }) {
  const { t } = useTranslation();
  const ref = useDialogFocus<HTMLDivElement>(onClose);
  const url = LEGAL_DOCUMENT_URLS[doc.id];
  return (
    <div ref={ref} role="dialog" aria-modal="true" aria-label={t(doc.key, doc.text)} className="sheet" tabIndex={-1}>
      <strong>{t(doc.key, doc.text)}</strong>
      <button className="btn" type="button"
        onClick={() => openOutside(url)}>
        {t("auth.legal.open", "Open")}
      </button>
      <button className="btn ghost" type="button" onClick={onClose}>{t("common.close", "Close")}</button>
    </div>
  );
}

export function LegalNotice() {
  const { t } = useTranslation();
  const [open, setOpen] = useState<(typeof LEGAL)[number] | null>(null);
  return (
    <>
      <p className="legal-notice">
        {t("auth.legal.notice", "By continuing you agree to our")}{" "}
        {LEGAL.map((doc, i) => (
          <span key={doc.id}>
            <button className="link" type="button" onClick={() => setOpen(doc)}>{t(doc.key, doc.text)}</button>
            {i < LEGAL.length - 1 ? ", " : "."}
          </span>
        ))}
      </p>
      {open && <LegalSheet doc={open} onClose={() => setOpen(null)} />}
    </>
  );
}
