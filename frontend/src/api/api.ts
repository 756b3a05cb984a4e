import { buildCall, problemError, type QueryValue, type Route } from "../lib/route";
import type { FetchRestOptions, ServiceAnswer } from "../native/nativeLayer";

// The route function: "METHOD /path/{p}" plus options in, decoded JSON out.

export interface RequestOptions {
  params?: Record<string, string | number>;
  query?: Record<string, QueryValue>;
  body?: unknown;
  contentType?: string;
  takenInApp?: boolean;
  onUploadProgress?: (fraction: number) => void;
  unauthenticated?: boolean;
  failure?: string;
}

export type FetchRest = (path: string, options?: FetchRestOptions) => Promise<ServiceAnswer>;
export type Api = <T = unknown>(route: Route, options?: RequestOptions) => Promise<T | undefined>;

export function createApi(fetchRest: FetchRest): Api {
  return async <T>(route: Route, options: RequestOptions = {}) => {
    const { method, path } = buildCall(route, options.params, options.query);
    const rest: FetchRestOptions = { method };
    if (options.body instanceof Uint8Array) {
      rest.rawBody = options.body;
      if (options.contentType !== undefined) rest.contentType = options.contentType;
      if (options.takenInApp) rest.signed = true;
      if (options.onUploadProgress) rest.onUploadProgress = options.onUploadProgress;
    } else if (options.body !== undefined) {
      rest.body = options.body;
    }
    if (options.unauthenticated) rest.unauthenticated = true;

    const answer = await fetchRest(path, rest);
    if (answer.status >= 200 && answer.status < 300) {
      return answer.text() === "" ? undefined : (answer.json() as T);
    }
    throw problemError(route, answer.status, answer.text(), options.failure);
  };
}
