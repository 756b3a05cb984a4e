// What sign-up checks before it sends anything: the password rules of the
// service's public configuration and the date of birth.

export interface PasswordPolicy {
  passwordMinLength: number;
  passwordMixedCase: boolean;
  passwordDigit: boolean;
  passwordSymbol: boolean;
}

export const DEFAULT_POLICY: PasswordPolicy = { passwordMinLength: 8, passwordMixedCase: false, passwordDigit: false, passwordSymbol: false };

export function readPolicy(config: unknown): PasswordPolicy {
  const r = (config as { registration?: Record<string, unknown> } | null)?.registration;
  if (!r || typeof r !== "object") return DEFAULT_POLICY;
  const min = r.passwordMinLength;
  return {
    passwordMinLength: typeof min === "number" && Number.isInteger(min) && min > 0 ? min : DEFAULT_POLICY.passwordMinLength,
    passwordMixedCase: r.passwordMixedCase === true,
    passwordDigit: r.passwordDigit === true,
    passwordSymbol: r.passwordSymbol === true,
  };
}

export interface PasswordRule {
  id: "length" | "mixedCase" | "digit" | "symbol";
  key: string;
  text: string;
  met: boolean;
}

/** The rules in force with whether the password meets each; length counts characters, not bytes or UTF-16 units. */
export function passwordRules(password: string, policy: PasswordPolicy): PasswordRule[] {
  const rules: PasswordRule[] = [{
    id: "length", key: "auth.password_rules.length", text: "At least {{n}} characters",
    met: [...password].length >= policy.passwordMinLength,
  }];
  if (policy.passwordMixedCase) {
    rules.push({ id: "mixedCase", key: "auth.password_rules.mixed_case", text: "Upper and lower case letters",
      met: /\p{Ll}/u.test(password) && /\p{Lu}/u.test(password) });
  }
  if (policy.passwordDigit) rules.push({ id: "digit", key: "auth.password_rules.digit", text: "A number", met: /\p{Nd}/u.test(password) });
  if (policy.passwordSymbol) {
    rules.push({ id: "symbol", key: "auth.password_rules.symbol", text: "A special character", met: /[^\p{L}\p{N}\s]/u.test(password) });
  }
  return rules;
}

/** "YYYY-MM-DD" of the date of birth to milliseconds of that day at 00:00 UTC, or null when it is no date. */
export function birthdayMs(value: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (!m) return null;
  const ms = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const back = new Date(ms);
  return back.getUTCFullYear() === Number(m[1]) && back.getUTCMonth() === Number(m[2]) - 1 ? ms : null;
}

/** The latest accepted birthday: the date 18 years before today (in the user's calendar). */
export function latestBirthday(today: Date): string {
  const y = today.getFullYear() - 18;
  const month = today.getMonth();
  let day = today.getDate();
  // 29 February 18 years back may not exist: the 28th is the last day that is old enough.
  const last = new Date(y, month + 1, 0).getDate();
  if (day > last) day = last;
  return `${String(y).padStart(4, "0")}-${String(month + 1).padStart(2, "0")}-${String(day).padStart(2, "0")}`;
}

/** From 1900-01-01 up to the date 18 years before today. */
export function birthdayValid(value: string, today: Date): boolean {
  return birthdayProblem(value, today) === null;
}

/** The date of birth as typed: month, day and year in fields of their own. */
export interface BirthdayParts {
  year: string;
  month: string;
  day: string;
}

export type BirthdayPart = keyof BirthdayParts;

export const BIRTHDAY_PART_LENGTH: Record<BirthdayPart, number> = { year: 4, month: 2, day: 2 };

/** "YYYY-MM-DD" of the typed parts, or null while a part is missing (the year needs all four digits). */
export function birthdayFromParts(parts: BirthdayParts): string | null {
  const { year, month, day } = parts;
  if (!/^\d{4}$/.test(year) || !/^\d{1,2}$/.test(month) || !/^\d{1,2}$/.test(day)) return null;
  return `${year}-${month.padStart(2, "0")}-${day.padStart(2, "0")}`;
}

/** What is wrong with a typed date of birth: null when it is accepted or not complete yet. */
export function birthdayProblem(value: string | null, today: Date): "not_a_date" | "too_young" | null {
  if (value === null) return null;
  if (birthdayMs(value) === null || value < "1900-01-01") return "not_a_date";
  return value <= latestBirthday(today) ? null : "too_young";
}

/** The order a locale writes month, day and year in ("en-US": month, day, year; "de": day, month, year). */
export function birthdayPartOrder(locale: string | undefined): BirthdayPart[] {
  let parts: Intl.DateTimeFormatPart[];
  try {
    parts = new Intl.DateTimeFormat(locale, { year: "numeric", month: "2-digit", day: "2-digit" }).formatToParts(new Date(2000, 10, 22));
  } catch {
    return ["month", "day", "year"];
  }
  const order = parts.map((p) => p.type).filter((type): type is BirthdayPart => type === "year" || type === "month" || type === "day");
  return order.length === 3 ? order : ["month", "day", "year"];
}
