// Error records crossing the native bridge and the page's own error types.

export const RECOGNISED_KINDS = [
  "Http", "Connect", "Auth", "NotSignedIn", "SessionStale", "Api", "Unauthorized", "Banned",
  "RateLimited", "RequestBlocked", "NetworkBlocked", "SessionCleared", "NotInitialized",
  "TokenExpired", "SignUpLimitReached",
] as const;
export type AppErrorKind = (typeof RECOGNISED_KINDS)[number];

export interface BanInfo {
  kind: string;
  message: string;
  reason: unknown;
  subReason: string | null;
  automated: boolean | null;
  profileId: string | null;
}

export interface AppErrorMessageObject {
  status?: number;
  code?: string;
  message?: string;
}

export interface AppError {
  kind: string;
  message?: string | AppErrorMessageObject | BanInfo;
}

export interface RecognisedError extends AppError {
  kind: AppErrorKind;
  prettyMessage: string;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function isAppErrorShape(value: unknown): value is AppError {
  return isObject(value) && typeof value.kind === "string";
}

/**
 * A connection failure, as opposed to the service answering: kind "Connect",
 * or the page's own fetch failing. Any other fault (a coding error included)
 * is not one, so it can never hold a queue back.
 */
export function isConnectionFailure(error: unknown): boolean {
  if (isAppErrorShape(error) && error.kind === "Connect") return true;
  return error instanceof TypeError && /fetch|network/i.test(error.message);
}

/** The HTTP status a failure carries: a page error's, or a native error's message object's. */
function statusOf(error: unknown): number {
  if (error instanceof ApiFunctionError) return error.status;
  if (isAppErrorShape(error) && isObject(error.message)) {
    const { status, code } = error.message as AppErrorMessageObject & { code?: unknown };
    if (typeof status === "number") return status;
    if (typeof code === "number") return code;
  }
  return 0;
}

/** The native request gave up waiting for the service ("timed out: " and what stalled). */
function isTimeOut(error: unknown): boolean {
  return isAppErrorShape(error) && error.kind === "Http" && typeof error.message === "string" && error.message.startsWith("timed out");
}

/**
 * A failure a later attempt may get past: no connection, a time-out, or the
 * service failing (5xx) rather than refusing what was sent.
 */
export function isTransientFailure(error: unknown): boolean {
  if (isConnectionFailure(error) || isTimeOut(error)) return true;
  const status = statusOf(error);
  return status === 408 || (status >= 500 && status < 600);
}

export function isBanInfo(value: unknown): value is BanInfo {
  return isObject(value) && typeof value.kind === "string" && typeof value.message === "string" && "reason" in value;
}

const KIND_TEXTS: Partial<Record<AppErrorKind, string>> = {
  NotInitialized: "The app failed to start correctly. Please restart the app and try again.",
  SignUpLimitReached: "This app can't create any more accounts.",
  TokenExpired: "Your login token has expired. Please sign in again.",
  RateLimited: "Too many requests — please wait a moment and try again.",
  RequestBlocked: "The request was blocked. Please try again later.",
  NetworkBlocked: "The request was blocked. Please try again later.",
  NotSignedIn: "You're not signed in.",
  SessionStale: "Couldn't refresh your session. Check your connection and try again.",
  SessionCleared: "Signed out while the request was in flight.",
};

export function prettyMessage(error: AppError): string {
  const message = error.message;
  if (typeof message === "string") return message;
  if (isBanInfo(message)) return `Banned (${message.kind}): ${message.message}`;
  if (isObject(message) && typeof message.message === "string") return message.message;
  return KIND_TEXTS[error.kind as AppErrorKind] ?? "An unknown error occurred";
}

/** The recognised error, or null when the value is no bridge error of a known kind. */
export function recogniseAppError(value: unknown): RecognisedError | null {
  if (!isAppErrorShape(value)) return null;
  if (!(RECOGNISED_KINDS as readonly string[]).includes(value.kind)) return null;
  return { ...value, kind: value.kind as AppErrorKind, prettyMessage: prettyMessage(value) };
}

export function asBanned(value: unknown): BanInfo | null {
  if (isAppErrorShape(value) && value.kind === "Banned" && isBanInfo(value.message)) return value.message;
  return null;
}

/** A text for the user from any thrown value. */
export function humanMessage(error: unknown, fallback = "Unknown error"): string {
  let text: unknown;
  if (error instanceof Error) text = error.message;
  else if (typeof error === "string") text = error;
  else if (isObject(error)) {
    if (typeof error.prettyMessage === "string") text = error.prettyMessage;
    else if (typeof error.message === "string") text = error.message;
    else if (isObject(error.message) && typeof error.message.message === "string") text = error.message.message;
    else text = error.kind;
  }
  return typeof text === "string" && text !== "" ? text : fallback;
}

export class ApiFunctionError extends Error {
  override name = "ApiFunctionError";
  constructor(
    message: string,
    readonly status = 0,
    readonly payload: unknown = undefined,
  ) {
    super(message);
  }
}

export interface Problem {
  code?: string;
  title?: string;
  detail?: string;
  reason?: string;
  retryAfterSeconds?: number;
  entitlement?: string;
  terms?: Record<string, unknown>;
  maintenance?: { message?: string; until?: string };
  [field: string]: unknown;
}

export class ApiProblem extends ApiFunctionError {
  override name = "ApiProblem";
  readonly code: string;
  constructor(
    status: number,
    readonly problem: Problem,
    message: string,
  ) {
    super(message, status, problem);
    this.code = typeof problem.code === "string" && problem.code !== "" ? problem.code : "unknown";
  }
}

export class BannedTermsError extends ApiFunctionError {
  override name = "BannedTermsError";
  constructor(
    message: string,
    readonly fields: Record<string, unknown>,
    payload?: unknown,
  ) {
    super(message, 400, payload);
  }
}

export function isProblem(error: unknown, ...codes: string[]): error is ApiProblem {
  return error instanceof ApiProblem && (codes.length === 0 || codes.includes(error.code));
}

export function isGone(error: unknown): boolean {
  return error instanceof ApiFunctionError && [400, 404, 410].includes(error.status);
}

/** Turns a native failure into the page's error, with a feature's fallback text in front. */
export function toApiFunctionError(error: unknown, fallback: string): ApiFunctionError {
  let message = fallback;
  let status = 0;
  if (isAppErrorShape(error)) {
    // A structured message carries the service's status as `message.code`.
    if (typeof error.message === "string") message = error.message;
    else if (isObject(error.message) && typeof error.message.message === "string") {
      message = error.message.message;
      status = typeof error.message.code === "number" ? error.message.code : 0;
    } else message = error.kind;
  } else if (error instanceof Error) message = error.message;
  const text = message === fallback ? fallback : `${fallback}: ${message}`;
  return new ApiFunctionError(text, status, error);
}

export interface MediaRejection {
  status: number;
  reason: string;
  detail?: string;
}

/** Translation key, default English text and values for a media rejection. */
export function mediaRejectionText(rejection: MediaRejection): { key: string; text: string; values?: Record<string, string> } {
  switch (rejection.reason) {
    case "media_rejected":
      return { key: "api.errors.media_moderation_rejected", text: "This file was rejected by {{appName}}'s moderation and can't be sent." };
    case "signature_clock_drift":
      return { key: "api.errors.media_timestamp_drift", text: "Upload rejected: your device clock is out of sync. Check your date and time settings." };
    case "signature_replayed":
      return { key: "api.errors.media_nonce_replayed", text: "Upload rejected as a duplicate request. Please try again." };
    default: {
      const detail = rejection.detail ? `: ${rejection.detail}` : "";
      return { key: "api.errors.media_rejected", text: "The server rejected the upload ({{reason}}{{detail}})", values: { reason: rejection.reason, detail } };
    }
  }
}
