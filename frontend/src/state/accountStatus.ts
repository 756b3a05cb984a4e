import type { BanInfo } from "../lib/errors";

// How the account status screen reads a ban or restriction: reason codes,
// their explanations, whether an appeal is possible, and the time left.

export interface Restriction {
  kind: "ageVerification" | "timedBan" | "trustVendorRejected" | "other";
  region: string | null;
  reason: string | null;
  subReason: string | null;
  expiresAt: number | null;
  automated: boolean | null;
  agreementCompleted: boolean | null;
}

export type AccountStatus =
  | { kind: "banned"; info: BanInfo; profileId: string | null }
  | { kind: "restriction"; restriction: Restriction };

const RESTRICTION_KINDS = ["ageVerification", "timedBan", "trustVendorRejected", "other"];
const textOrNull = (v: unknown) => (typeof v === "string" ? v : null);

/** A restriction record, or null when the value is none. */
export function readRestriction(value: unknown): Restriction | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  if (typeof r.kind !== "string" || !RESTRICTION_KINDS.includes(r.kind)) return null;
  return {
    kind: r.kind as Restriction["kind"],
    region: textOrNull(r.region),
    reason: textOrNull(r.reason),
    subReason: textOrNull(r.subReason),
    expiresAt: typeof r.expiresAt === "number" ? r.expiresAt : null,
    automated: typeof r.automated === "boolean" ? r.automated : null,
    agreementCompleted: typeof r.agreementCompleted === "boolean" ? r.agreementCompleted : null,
  };
}

/** "subReason" → "SUB_REASON", "drug sales!" → "DRUG_SALES". */
export function normaliseCode(code: string): string {
  return code
    .replace(/([a-z])([A-Z])/g, "$1_$2")
    .replace(/[^A-Za-z0-9]+/g, "_")
    .replace(/^_+|_+$/g, "")
    .toUpperCase();
}

/** The explanations, searched in this order; the first whose codes hold the code wins. */
export const BAN_REASONS: { name: string; codes: string[] }[] = [
  { name: "blackmail", codes: ["BLACKMAIL", "BLACKMAIL_AND_THREATS", "THREATS"] },
  { name: "bot_activity", codes: ["BOT_ACTIVITY", "BOT", "AUTOMATION"] },
  { name: "bullying", codes: ["BULLYING", "HARASSMENT"] },
  { name: "business_solicitation", codes: ["BUSINESS_SOLICITATION"] },
  { name: "casual_substances", codes: ["CASUAL_SUBSTANCES"] },
  { name: "consent_violation", codes: ["CONSENT_VIOLATION"] },
  { name: "drug_facilitation", codes: ["DRUG_FACILITATION"] },
  { name: "drug_promotion", codes: ["DRUG_PROMOTION"] },
  { name: "drug_seeking", codes: ["DRUG_SEEKING"] },
  { name: "occasional_drug_solicitation", codes: ["OCCASIONAL_DRUG_SOLICITATION"] },
  { name: "frequent_drug_solicitation", codes: ["FREQUENT_DRUG_SOLICITATION", "DRUG_SOLICITATION"] },
  { name: "fraudulent_promotion", codes: ["FRAUDULENT_PROMOTION", "SCAMS_AND_PROMOTIONS", "SCAM"] },
  { name: "general_advertising", codes: ["GENERAL_ADVERTISING", "ADVERTISING"] },
  { name: "hate_speech", codes: ["HATE_SPEECH", "HATE"] },
  { name: "impersonation", codes: ["IMPERSONATION"] },
  { name: "mild_insults", codes: ["MILD_INSULTS", "INSULTS"] },
  { name: "mild_solicitation", codes: ["MILD_SOLICITATION"] },
  { name: "non_consensual_intimate_imagery", codes: ["NON_CONSENSUAL_INTIMATE_IMAGERY", "NCII"] },
  { name: "offline_incident", codes: ["OFFLINE_INCIDENT", "OFFLINE_INCIDENTS"] },
  { name: "paid_sexual_services", codes: ["PAID_SEXUAL_SERVICES"] },
  { name: "phishing", codes: ["PHISHING", "PHISHING_AND_FRAUD", "FRAUD"] },
  { name: "privacy_violation", codes: ["PRIVACY_VIOLATION", "PRIVACY_VIOLATIONS"] },
  { name: "report_abuse", codes: ["REPORT_ABUSE"] },
  { name: "profile_spam", codes: ["PROFILE_SPAM"] },
  { name: "drug_sale", codes: ["DRUG_SALE", "DRUG_SALES"] },
  { name: "sextortion", codes: ["SEXTORTION"] },
  { name: "sexual_content_sale", codes: ["SEXUAL_CONTENT_SALE"] },
  { name: "spam", codes: ["SPAM"] },
  { name: "transactional_service", codes: ["TRANSACTIONAL_SERVICE"] },
  { name: "underage_endangerment", codes: ["UNDERAGE_ENDANGERMENT", "CHILD_ENDANGERMENT"] },
  { name: "underage_impersonation", codes: ["UNDERAGE_IMPERSONATION"] },
  { name: "underage", codes: ["UNDERAGE", "UNDERAGE_ACCESS"] },
];

/** The reason codes of a status, normalised, sub-reason first. */
export function reasonCodes(status: AccountStatus): string[] {
  const raw: unknown[] = status.kind === "banned"
    ? [status.info.subReason, status.info.reason, status.info.kind === "underage" ? "UNDERAGE" : null]
    : [status.restriction.subReason, status.restriction.reason];
  return raw.filter((c): c is string => typeof c === "string" && normaliseCode(c) !== "").map(normaliseCode);
}

export function explanationFor(codes: string[]): (typeof BAN_REASONS)[number] | null {
  for (const code of codes) {
    const found = BAN_REASONS.find((entry) => entry.codes.includes(code));
    if (found) return found;
  }
  return null;
}

/** A code in words, for a reason without an explanation. */
export function codeInWords(code: string | undefined): { key: string; text: string } {
  if (!code) return { key: "account_status.no_reason", text: "No reason given" };
  if (code === "PROFILE") return { key: "account_status.profile_ban", text: "Profile ban" };
  if (code === "UNDERAGE") return { key: "account_status.underage", text: "Underage" };
  const words = code.toLowerCase().replace(/_/g, " ");
  return { key: "", text: words.charAt(0).toUpperCase() + words.slice(1) };
}

const TIMED_APPEALABLE = [
  "UNDERAGE_ACCESS", "UNDERAGE_IMPERSONATION", "CHILD_ENDANGERMENT", "PHISHING_AND_FRAUD", "BOT_ACTIVITY", "DRUG_SALES",
  "PAID_SEXUAL_SERVICES", "BLACKMAIL_AND_THREATS", "PRIVACY_VIOLATIONS", "IMPERSONATION", "OFFLINE_INCIDENTS", "SCAMS_AND_PROMOTIONS",
];

export function isPermanent(status: AccountStatus): boolean {
  return status.kind === "banned";
}

export function isAppealable(status: AccountStatus): boolean {
  const first = reasonCodes(status)[0];
  if (status.kind === "banned") return first !== "BLOCK_DECISION";
  if (status.restriction.kind === "timedBan") return first !== undefined && TIMED_APPEALABLE.includes(first);
  return false;
}

/** Times above 10^12 are milliseconds, others seconds. */
export function toMs(time: number): number {
  return time > 1e12 ? time : time * 1000;
}

/** "2d 3h", "4h 5m" or "7m" until the end, at least 1 minute. */
export function endsInText(endMs: number, nowMs: number): string {
  const minutes = Math.max(1, Math.ceil((endMs - nowMs) / 60_000));
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  const mins = minutes % 60;
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${mins}m`;
  return `${mins}m`;
}

export const REGION_NAMES: Record<string, { key: string; text: string }> = {
  uk: { key: "account_status.regions.uk", text: "United Kingdom" },
  br: { key: "account_status.regions.br", text: "Brazil" },
  au: { key: "account_status.regions.au", text: "Australia" },
  us: { key: "account_status.regions.us", text: "United States" },
};
