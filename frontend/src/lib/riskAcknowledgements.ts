// When the member confirmed the safety warning per country: the page
// setting "tovix:lgbtq-risk-country-acknowledged", a JSON object from
// country code to milliseconds since the epoch. The warning comes back after
// 30 days.

export const ACK_KEY = "tovix:lgbtq-risk-country-acknowledged";
export const WARN_AGAIN_AFTER_MS = 2_592_000_000;

export type Acknowledgements = Record<string, number>;

/** Entries that are not numbers are ignored; an unreadable value counts as empty. */
export function readAcknowledgements(text: string | null): Acknowledgements {
  try {
    const value: unknown = JSON.parse(text ?? "{}");
    if (!value || typeof value !== "object" || Array.isArray(value)) return {};
    return Object.fromEntries(Object.entries(value).filter(([, at]) => typeof at === "number" && Number.isFinite(at))) as Acknowledgements;
  } catch {
    return {};
  }
}

export function needsWarning(code: string, acks: Acknowledgements, now: number): boolean {
  const at = acks[code];
  return at === undefined || now - at >= WARN_AGAIN_AFTER_MS;
}
