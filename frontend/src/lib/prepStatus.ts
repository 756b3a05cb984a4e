// Whether logged PrEP doses protect the member now, under the daily or the
// on-demand (2-1-1) scheme, and which dose the quick-log button offers next.

export type PrepScheme = "daily" | "on_demand";
export type DoseRole = "daily" | "loading" | "plus24" | "plus48";

export interface Dose {
  takenAt: number;
  scheme: PrepScheme;
  role: DoseRole;
}

export type ProtectionStatus =
  | { state: "unknown" }
  | { state: "unprotected" }
  | { state: "building"; detail: "awaiting_daily_streak" | "awaiting_plus24" | "awaiting_plus48" }
  | { state: "protected"; sinceMs: number };

const H = 3_600_000;
const STREAK_NEEDED = 7;

function dailyStatus(doses: Dose[], now: number): ProtectionStatus {
  if (doses.length === 0) return { state: "unknown" };
  const times = doses.map((d) => d.takenAt).sort((a, b) => a - b);
  const last = times[times.length - 1];
  if (now - last > 48 * H) return { state: "unprotected" };
  let streak = 1;
  let passedOver = false;
  for (let i = times.length - 1; i > 0; i--) {
    const gap = times[i] - times[i - 1];
    if (gap >= 20 * H && gap <= 36 * H) streak++;
    else if (gap > 36 * H && gap <= 72 * H && !passedOver) passedOver = true;
    else break;
    if (streak === STREAK_NEEDED) return { state: "protected", sinceMs: times[i - 1] };
  }
  return { state: "building", detail: "awaiting_daily_streak" };
}

interface DoseEvent {
  loading: number;
  plus24: number | null;
  plus48: number | null;
}

function eventsOf(doses: Dose[]): DoseEvent[] {
  const events: DoseEvent[] = [];
  for (const dose of [...doses].sort((a, b) => a.takenAt - b.takenAt)) {
    if (dose.role === "loading") {
      events.push({ loading: dose.takenAt, plus24: null, plus48: null });
      continue;
    }
    const latest = events[events.length - 1];
    if (!latest || dose.takenAt - latest.loading > 72 * H) continue;
    if (dose.role === "plus24") latest.plus24 = dose.takenAt;
    else if (dose.role === "plus48") latest.plus48 = dose.takenAt;
  }
  return events;
}

function onDemandStatus(doses: Dose[], now: number): ProtectionStatus {
  const event = eventsOf(doses).at(-1);
  if (!event) return { state: "unknown" };
  const start = event.loading + 2 * H;
  if (now < start) return { state: "building", detail: "awaiting_plus24" };
  if (event.plus48 !== null) return now <= event.plus48 + 24 * H ? { state: "protected", sinceMs: start } : { state: "unknown" };
  const plus24Late = event.plus24 === null && now >= event.loading + 30 * H;
  const late = plus24Late || now >= event.loading + 54 * H;
  if (!late) return { state: "protected", sinceMs: start };
  if (now > event.loading + 72 * H) return { state: "unprotected" };
  return { state: "building", detail: plus24Late ? "awaiting_plus24" : "awaiting_plus48" };
}

/** The status from the doses of the current scheme only. */
export function protectionStatus(doses: Dose[], scheme: PrepScheme, now: number): ProtectionStatus {
  const current = doses.filter((d) => d.scheme === scheme);
  return scheme === "daily" ? dailyStatus(current, now) : onDemandStatus(current, now);
}

/** The role the quick-log button logs next under the on-demand scheme. */
export function nextOnDemandRole(doses: Dose[]): "loading" | "plus24" | "plus48" {
  const event = eventsOf(doses.filter((d) => d.scheme === "on_demand")).at(-1);
  if (!event || (event.plus24 !== null && event.plus48 !== null)) return "loading";
  return event.plus24 === null ? "plus24" : "plus48";
}

function sameLocalDay(a: number, b: number): boolean {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

/** Whether a daily dose already lies on today's local date. */
export function loggedToday(doses: Dose[], now: number): boolean {
  return doses.some((d) => d.scheme === "daily" && sameLocalDay(d.takenAt, now));
}
