// Redaction of secrets before anything is logged or kept for export.

const SECRET_KEY = /token|authorization|auth|cookie|session|password|secret|api_key|api-key|apikey|jwt/i;
const BEARER = /^Bearer\s+\S+/i;
const SIGNED_TOKEN = /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$/;
const LONG_OPAQUE = /^[A-Za-z0-9+/_=-]{24,}$/;

export const REDACTED = "[REDACTED]";

/**
 * Keys that are secret only in some calls: the one-time codes of password
 * reset, e-mail confirmation and provider sign-in. `code` elsewhere is an
 * ordinary field (problem codes, ban codes) and stays readable.
 */
export const CODE_BEARING_CALLS = new Set([
  "reset_password",
  "confirm_email",
  "google_sign_in",
  "google_create_account",
  "/api/v1/me/email/verify",
]);

const ONE_TIME_CODE = /^\s*\d{6}\s*$/;

export function isSecretKey(key: string, redactCode = false): boolean {
  return SECRET_KEY.test(key) || (redactCode && key.toLowerCase() === "code");
}

/**
 * A six-digit `code` is the shape of the reset, verification and deletion
 * codes the service mails out, wherever it travels; word codes ("not_found",
 * "DRUG_SALES") stay readable.
 */
function isOneTimeCode(key: string, value: unknown): boolean {
  return key.toLowerCase() === "code" && (typeof value === "string" || typeof value === "number") && ONE_TIME_CODE.test(String(value));
}

// Query values of an address that carry keys or tokens (a GIF key, a
// translation key), hidden while the rest of the address stays readable.
const SECRET_QUERY = /([?&])(api_key|apikey|key|access_token|token)=([^&#]*)/gi;

export function redactUrl(text: string): string {
  if (!/^(https?|wss?):\/\//i.test(text) || !text.includes("?")) return text;
  return text.replace(SECRET_QUERY, `$1$2=${REDACTED}`);
}

export function isSecretText(text: string): boolean {
  return BEARER.test(text) || SIGNED_TOKEN.test(text) || LONG_OPAQUE.test(text);
}

export interface RedactOptions {
  /** Also hide values under a key named `code`. */
  redactCode?: boolean;
}

export function redact(value: unknown, options: RedactOptions = {}): unknown {
  const seen = new WeakSet<object>();
  const walk = (v: unknown): unknown => {
    if (typeof v === "string") return isSecretText(v) ? REDACTED : redactUrl(v);
    if (v instanceof Error) {
      const out: Record<string, unknown> = { name: v.name, message: walk(v.message) };
      const code = (v as { code?: unknown }).code;
      if (typeof code === "number") out.code = code;
      out.stack = v.stack;
      return out;
    }
    if (typeof v !== "object" || v === null) return v;
    if (v instanceof Uint8Array || v instanceof ArrayBuffer) return v;
    if (seen.has(v)) return "[Circular]";
    seen.add(v);
    let out: unknown;
    if (Array.isArray(v)) out = v.map(walk);
    else {
      const obj: Record<string, unknown> = {};
      for (const [key, inner] of Object.entries(v)) {
        obj[key] = isSecretKey(key, options.redactCode) || isOneTimeCode(key, inner) ? REDACTED : walk(inner);
      }
      out = obj;
    }
    seen.delete(v);
    return out;
  };
  return walk(value);
}

/**
 * Redacts a body that arrives as text (an answer, a real-time frame): JSON is
 * redacted by its keys and written back, indented as the logs show it;
 * anything else is judged as one text.
 */
export function redactText(text: string, options: RedactOptions = {}, indent = 2): string {
  const trimmed = text.trimStart();
  if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
    try {
      return JSON.stringify(redact(JSON.parse(text), options), null, indent);
    } catch {
      // Not JSON after all: judged as one text below.
    }
  }
  return isSecretText(text) ? REDACTED : text;
}
