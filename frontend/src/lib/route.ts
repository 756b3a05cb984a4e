import { ApiFunctionError, ApiProblem, type Problem } from "./errors";

// Service routes: "METHOD /path/{param}" turned into the path sent to the
// native request command, and error answers turned into ApiProblem.

export const API_PREFIX = "/api/v1";

export type HttpMethod = "GET" | "POST" | "PUT" | "PATCH" | "DELETE";
export type Route = `${HttpMethod} /${string}`;
export type QueryValue = string | number | boolean | null | undefined;

export interface RouteCall {
  method: HttpMethod;
  path: string;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/**
 * Fills the route's placeholders and query. A placeholder without a value is
 * refused here: an empty segment would address another resource
 * ("/albums/7/shares/" instead of one share).
 */
export function buildCall(
  route: Route,
  params: Record<string, string | number> = {},
  query: Record<string, QueryValue> = {},
): RouteCall {
  const blank = route.indexOf(" ");
  const method = route.slice(0, blank) as HttpMethod;
  const template = route.slice(blank + 1);
  const filled = template.replace(PLACEHOLDER, (_, name: string) => {
    const value = params[name];
    if (value === undefined || value === null || String(value) === "") {
      throw new ApiFunctionError(`${route}: missing parameter "${name}"`, 0, { route, parameter: name });
    }
    return encodeURIComponent(String(value));
  });
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value === null || value === undefined || value === "") continue;
    search.append(key, String(value));
  }
  const qs = search.toString();
  return { method, path: `${API_PREFIX}${filled}${qs ? `?${qs}` : ""}` };
}

function parseProblem(text: string): Problem {
  if (text.trim() === "") return {};
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Problem) : {};
  } catch {
    return {};
  }
}

export function problemMessage(route: string, status: number, problem: Problem, failure?: string): string {
  if (failure) return failure;
  const title = typeof problem.title === "string" && problem.title !== "" ? problem.title : undefined;
  const detail = typeof problem.detail === "string" && problem.detail !== "" ? problem.detail : undefined;
  if (title && detail) return `${title}: ${detail}`;
  if (detail) return detail;
  if (title) return title;
  return `${route} failed (${status})`;
}

/** The error for a non-2xx answer with the given body text. */
export function problemError(route: string, status: number, bodyText: string, failure?: string): ApiProblem {
  const problem = parseProblem(bodyText);
  return new ApiProblem(status, problem, problemMessage(route, status, problem, failure));
}
