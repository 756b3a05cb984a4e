import { call } from "../../../tests/fake-service/test-client.ts";
import type { FakeService } from "../../../tests/fake-service/index.ts";
import type { FetchRest } from "../api/api";

// The page's service requests, as the program's native request makes them,
// sent from a test process to the fake service over real HTTPS with the
// member's session.

export function fakeServiceRest(service: FakeService, profileId: string): FetchRest {
  const token = service.session(profileId).accessToken;
  return async (path, options = {}) => {
    const headers: Record<string, string> = options.unauthenticated ? {} : { authorization: `Bearer ${token}` };
    if (options.body !== undefined) headers["content-type"] = "application/json";
    const outcome = await call(`${service.origin}${path}`, {
      caFile: service.caFile, method: options.method ?? "GET", headers,
      body: options.body === undefined ? undefined : JSON.stringify(options.body),
    });
    if (outcome.error) throw new Error(outcome.error);
    const body = outcome.body ?? Buffer.alloc(0);
    const text = body.toString("utf8");
    return { status: outcome.status ?? 0, bytes: () => new Uint8Array(body), text: () => text, json: () => JSON.parse(text) };
  };
}
