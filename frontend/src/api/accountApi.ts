import { ApiFunctionError, ApiProblem } from "../lib/errors";
import type { Api } from "./api";
import type { AcceptedLegal } from "./serviceApi";
import { SERVICE_ROUTES as R } from "./routes";
import { english, waitText, type Translate } from "./chatApi";

// The member's own account on the service: e-mail changes, deletion, the
// data export, issue reports, insights, consents and the sexual-health
// records kept at the service.

export interface DataExport {
  state: "none" | "pending" | "ready";
  validHours: number;
  expiresAt: number | string | null;
  password: string | null;
}

export type IssueKind = "BUG" | "FEATURE";

export interface IssueReport {
  kind: IssueKind;
  title: string;
  description: string;
  name?: string;
  contact?: string;
  contactPlatform?: string;
  diagnostics?: { appVersion: string; platform: string; channel: string } | null;
  logs?: string | null;
}

export interface IssueSearch {
  search?: string;
  kind?: IssueKind;
  status?: string;
  cursor?: string | null;
}

export interface PrepDose {
  id: string;
  takenAt: number;
  scheme: "daily" | "on_demand";
  role: "daily" | "loading" | "plus24" | "plus48";
  note: string | null;
}

export interface Encounter {
  id: string;
  occurredAt: number;
  profileId: string | null;
  displayName: string;
  tags: string[];
  note: string | null;
  conversationId: string | null;
}

export interface Ad {
  id: string;
  kind: string;
  frameUrl?: string;
  personalized?: boolean;
  imageUrl?: string;
  linkUrl?: string;
  title?: string;
  body?: string;
}

/** One of the member's invites to the service. */
export interface Invite {
  code: string;
  createdAt: number | string | null;
  used: boolean;
}

function toInvites(value: unknown): { items: Invite[]; remaining: number | null } {
  const v = (typeof value === "object" && value !== null ? value : {}) as { items?: unknown; remaining?: unknown };
  const items = (Array.isArray(v.items) ? v.items : [])
    .filter((i): i is Record<string, unknown> => typeof i === "object" && i !== null && typeof (i as { code?: unknown }).code === "string")
    .map((i) => ({
      code: i.code as string,
      createdAt: typeof i.createdAt === "number" || typeof i.createdAt === "string" ? i.createdAt : null,
      used: i.usedAt !== null && i.usedAt !== undefined,
    }));
  return { items, remaining: typeof v.remaining === "number" ? v.remaining : null };
}

export interface AdSlot {
  ad: Ad | null;
  askConsent: boolean;
}

export const ISSUE_TITLE_MIN = 3;
export const ISSUE_DESCRIPTION_MIN = 10;

/** A local calendar date as "YYYY-MM-DD". */
export function localDateText(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

/** The issue report's body, or null when its title or description is too short. */
export function issueBody(report: IssueReport): Record<string, unknown> | null {
  const title = report.title.trim();
  const description = report.description.trim();
  if (title.length < ISSUE_TITLE_MIN || description.length < ISSUE_DESCRIPTION_MIN) return null;
  const body: Record<string, unknown> = { kind: report.kind, title, description };
  const name = report.name?.trim();
  const contact = report.contact?.trim();
  if (name) body.name = name;
  if (contact) body.contact = `[${report.contactPlatform?.trim() || "Email"}] ${contact}`;
  if (report.diagnostics) Object.assign(body, report.diagnostics);
  if (report.kind === "BUG" && report.logs) body.logs = report.logs;
  return body;
}

function toDataExport(value: unknown): DataExport {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const state = v.state === "pending" || v.state === "ready" ? v.state : "none";
  return {
    state,
    validHours: typeof v.validHours === "number" && v.validHours > 0 ? v.validHours : 72,
    expiresAt: typeof v.expiresAt === "number" || typeof v.expiresAt === "string" ? v.expiresAt : null,
    password: typeof v.password === "string" ? v.password : null,
  };
}

export function createAccountApi({ api, t = english }: { api: Api; t?: Translate }) {
  const tooMany = () => t("account.too_many", "Too many requests. Please wait a moment.");
  const codeInvalid = () => t("account.code_invalid", "This code is wrong, expired or was already used. Check the e-mail or request a new code.");
  const emailTaken = () => t("account.email_taken", "This e-mail address already belongs to another account.");
  const retryText = () => t("common.try_again_failed", "That didn't work. Please try again.");

  // The e-mail change tells how long to wait when the service says so.
  const coolDown = (problem: ApiProblem) => {
    const seconds = Number((problem.problem as { retryAfterSeconds?: unknown }).retryAfterSeconds);
    return Number.isFinite(seconds) && seconds > 0
      ? t("account.cool_down", "Too many attempts. You can try again in {{time}}.", { time: waitText(seconds) })
      : tooMany();
  };

  /** Runs a call; a problem with one of the named codes fails with that code's text. */
  async function named<T>(call: Promise<T>, texts: Record<string, (problem: ApiProblem) => string>): Promise<T> {
    try {
      return await call;
    } catch (error) {
      if (error instanceof ApiProblem && texts[error.code]) throw new ApiFunctionError(texts[error.code](error), error.status, error.problem);
      throw error;
    }
  }

  return {
    changeEmail: (email: string, password: string) =>
      named(api<void>(R.changeEmail, { body: { email: email.trim(), password } }), {
        invalid_credentials: () => t("account.password_wrong", "The password is wrong."),
        email_taken: emailTaken,
        action_not_allowed: () => t("account.email_same", "This is already your e-mail address."),
        validation_failed: () => t("account.email_invalid", "Enter a valid e-mail address."),
        rate_limited: coolDown,
      }),
    confirmEmailChange: async (code: string) => {
      const answer = await named(api<{ email?: string }>(R.confirmEmail, { body: { code: code.trim() } }), {
        code_invalid: codeInvalid, email_taken: emailTaken, rate_limited: coolDown,
      });
      return answer?.email ?? "";
    },
    requestAccountDeletionCode: () =>
      named(api<void>(R.deletionCode, { failure: t("account.deletion_code_failed", "Couldn't send the code. Please try again.") }), { rate_limited: tooMany }),
    deleteOwnAccount: (code: string) =>
      named(api<void>(R.deleteAccount, { query: { code: code.trim() }, failure: t("account.delete_failed", "Couldn't delete the account. Please try again.") }),
        { code_invalid: codeInvalid }),
    getDataExport: async () => toDataExport(await api<unknown>(R.dataExport, { failure: retryText() })),
    requestDataExport: async () =>
      toDataExport(await named(api<unknown>(R.requestDataExport, { failure: retryText() }), {
        rate_limited: () => t("account.export_limit", "You've requested your data several times today. Please try again tomorrow."),
      })),
    deleteDataExport: () => api<void>(R.deleteDataExport, { failure: retryText() }),

    getInvites: async () => toInvites(await api<unknown>(R.myInvites)),
    createInvite: async () =>
      (await named(api<{ code?: string }>(R.createInvite, { failure: t("account.invite_failed", "Couldn't create an invite. Please try again.") }), {
        entitlement_limit: () => t("account.invites_used_up", "You've used all your invites."),
        rate_limited: tooMany,
      }))?.code ?? null,
    /** An invite already gone counts as withdrawn. */
    withdrawInvite: async (code: string) => {
      try {
        await api<void>(R.withdrawInvite, { params: { code }, failure: t("account.invite_withdraw_failed", "Couldn't withdraw the invite.") });
      } catch (error) {
        if (!(error instanceof ApiProblem && error.code === "not_found")) throw error;
      }
    },

    submitIssueReport: async (report: IssueReport) => {
      const body = issueBody(report);
      if (!body) throw new ApiFunctionError(t("issues.too_short", "Add a title of at least 3 characters and a description of at least 10."), 400);
      return (await api<{ id?: string | number }>(R.submitIssue, { body, failure: t("issues.submit_failed", "Failed to submit report") }))?.id ?? null;
    },
    searchIssues: async (search: IssueSearch = {}, signedIn = true) => {
      const answer = await api<{ items?: Record<string, unknown>[]; nextCursor?: string | null; total?: number }>(R.issues, {
        query: { search: search.search?.trim(), kind: search.kind, status: search.status, cursor: search.cursor ?? undefined, limit: 20 },
        unauthenticated: !signedIn,
        failure: t("issues.load_failed", "Failed to load issues."),
      });
      return { items: answer?.items ?? [], nextCursor: answer?.nextCursor ?? null, total: answer?.total ?? answer?.items?.length ?? 0 };
    },

    getOwnInsights: () => api<Record<string, unknown>>(R.myInsights, { failure: retryText() }),
    setInsightsShownToOthers: (showToOthers: boolean) => api<void>(R.insightsVisibility, { body: { showToOthers }, failure: retryText() }),

    giveHealthConsents: (consents: string[]) =>
      api<AcceptedLegal>(R.acceptLegal, { body: { consents }, failure: t("legal.consent_failed", "Failed to accept legal agreements") }),
    withdrawProfileHealth: () => api<AcceptedLegal>(R.withdrawProfileHealth, { failure: t("legal.consent_failed", "Failed to accept legal agreements") }),
    withdrawMapVisibility: () => api<AcceptedLegal>(R.withdrawMapVisibility, { failure: t("legal.consent_failed", "Failed to accept legal agreements") }),
    withdrawHealthTracking: () => api<void>(R.withdrawHealth, { failure: t("legal.consent_failed", "Failed to accept legal agreements") }),

    getPrepDoses: async (today: string) => dosesOf(await api<unknown>(R.prepDoses, { query: { today }, failure: retryText() })),
    /** False when the dose was already logged. */
    logPrepDose: async (dose: PrepDose, today: string): Promise<boolean> => {
      const { id, takenAt, scheme, role, note } = dose;
      try {
        const answer = await api<{ created?: boolean }>(R.logPrepDose, {
          params: { date: localDateText(takenAt) }, query: { today }, body: { id, takenAt, scheme, role, note }, failure: retryText(),
        });
        return answer?.created !== false;
      } catch (error) {
        if (error instanceof ApiProblem && error.code === "conflict" && error.problem.reason === "not_needed") return false;
        throw error;
      }
    },
    deletePrepDose: (dose: PrepDose, today: string) =>
      api<void>(R.deletePrepDose, { params: { date: localDateText(dose.takenAt) }, query: { today, scheme: dose.scheme, id: dose.id }, failure: retryText() }),
    getEncounters: async () => (await api<{ items?: Encounter[] }>(R.encounters, { failure: retryText() }))?.items ?? [],
    createEncounter: (encounter: Omit<Encounter, "id"> & { id?: string }) =>
      api<Encounter>(R.createEncounter, { body: { ...encounter, id: encounter.id ?? crypto.randomUUID() }, failure: t("health.encounter_failed", "Could not log this encounter.") }),
    updateEncounter: (id: string, change: { tags?: string[]; note?: string | null }) =>
      api<Encounter>(R.updateEncounter, { params: { id }, body: change, failure: retryText() }),
    deleteEncounter: (id: string) => api<void>(R.deleteEncounter, { params: { id }, failure: retryText() }),
    /** Any failure is an empty slot that asks nothing. */
    getAdSlot: async (format: "desktop" | "mobile"): Promise<AdSlot> => {
      try {
        const answer = await api<{ ad?: Ad | null; askConsent?: boolean }>(R.adSlot, { query: { format } });
        const ad = answer?.ad && (typeof answer.ad.id === "string" || typeof answer.ad.id === "number") ? { ...answer.ad, id: String(answer.ad.id) } : null;
        return { ad, askConsent: answer?.askConsent === true };
      } catch {
        return { ad: null, askConsent: false };
      }
    },
    sendAdEvent: (id: string, type: "impression" | "click") => api<void>(R.adEvent, { params: { id }, body: { type } }).catch(() => undefined),
    importSexualHealth: (records: { doses: Record<string, unknown>[]; encounters: Record<string, unknown>[] }) =>
      api<unknown>(R.healthImport, { body: records, failure: retryText() }),
  };
}

export type AccountApi = ReturnType<typeof createAccountApi>;

/** The dose list of an answer that is a list or {items}. */
export function dosesOf(answer: unknown): PrepDose[] {
  const list = Array.isArray(answer) ? answer : (answer as { items?: unknown } | null)?.items;
  return (Array.isArray(list) ? list : []).filter((d): d is PrepDose =>
    typeof d === "object" && d !== null && typeof (d as PrepDose).id === "string" && typeof (d as PrepDose).takenAt === "number");
}
