// Dates, clock times and relative times in the page's language. Intl
// formatters are costly to make, so each is made once per locale and style.
import { readKey, writeKey } from "./storage";

export type TimeFormat = "system" | "12h" | "24h";

export const TIME_FORMAT_KEY = "qv-time-format";

export function readTimeFormat(): TimeFormat {
  const stored = readKey(TIME_FORMAT_KEY);
  return stored === "12h" || stored === "24h" ? stored : "system";
}

export function writeTimeFormat(format: TimeFormat): void {
  writeKey(TIME_FORMAT_KEY, format);
}

const relativeFormatters = new Map<string, Intl.RelativeTimeFormat>();
const dateFormatters = new Map<string, Intl.DateTimeFormat>();

function relativeFormatter(locale: string, style: "long" | "short"): Intl.RelativeTimeFormat {
  const id = `${locale}|${style}`;
  let formatter = relativeFormatters.get(id);
  if (!formatter) {
    formatter = new Intl.RelativeTimeFormat(locale, { numeric: "auto", style });
    relativeFormatters.set(id, formatter);
  }
  return formatter;
}

function dateFormatter(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const id = `${locale}|${JSON.stringify(options)}`;
  let formatter = dateFormatters.get(id);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(locale, options);
    dateFormatters.set(id, formatter);
  }
  return formatter;
}

const SHOWS_TIME: (keyof Intl.DateTimeFormatOptions)[] = ["timeStyle", "hour"];

/**
 * A date or time; where it shows the clock, the member's time format forces
 * the hour cycle ("system" leaves it to the locale).
 */
export function formatDateTime(
  value: number | Date,
  locale: string,
  options: Intl.DateTimeFormatOptions = { dateStyle: "medium", timeStyle: "short" },
  timeFormat: TimeFormat = readTimeFormat(),
): string {
  const withCycle = { ...options };
  if (timeFormat !== "system" && SHOWS_TIME.some((o) => o in options)) {
    delete withCycle.hour12;
    withCycle.hourCycle = timeFormat === "12h" ? "h12" : "h23";
  }
  return dateFormatter(locale, withCycle).format(value);
}

export interface RelativeTimeOptions {
  locale: string;
  /** The translated text for anything under a minute. */
  justNow: string;
  style?: "long" | "short";
}

/** "Just now", then minutes, hours and days up to a week; older times show their date. */
export function relativeTime(ms: number, now: number, { locale, justNow, style = "long" }: RelativeTimeOptions): string {
  const seconds = (ms - now) / 1000;
  const sign = seconds < 0 ? -1 : 1;
  const abs = Math.abs(seconds);
  if (abs < 60) return justNow;
  let amount: number;
  let unit: "minute" | "hour" | "day";
  if (abs < 3600) [amount, unit] = [Math.floor(abs / 60), "minute"];
  else if (abs < 86_400) [amount, unit] = [Math.floor(abs / 3600), "hour"];
  else if (abs < 7 * 86_400) [amount, unit] = [Math.floor(abs / 86_400), "day"];
  else return formatDateTime(ms, locale, {});
  const text = relativeFormatter(locale, style).format(sign * amount, unit);
  if (style !== "short" || !/^en\b/i.test(locale)) return text;
  // English short forms read "5 mins ago" and "1 hr ago", not "5 min. ago".
  return text.replace(/\bmin\./, amount === 1 ? "min" : "mins").replace(/\bhr\./, amount === 1 ? "hr" : "hrs");
}
