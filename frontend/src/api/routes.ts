import type { Route } from "../lib/route";

// Every service route the page calls, in one table, so the fake service can
// be checked against it.
export const SERVICE_ROUTES = {
  me: "GET /me",
  flags: "GET /flags",
  config: "GET /config",
  legalDocument: "GET /legal/{kind}",
  myLegal: "GET /me/legal",
  acceptLegal: "PUT /me/legal",
  myWarnings: "GET /me/warnings",
  ackWarnings: "DELETE /me/warnings",
  myInviter: "GET /me/inviter",
  answerInviter: "POST /me/inviter/answer",
  myProfile: "GET /me/profile",
  completeProfileSetup: "POST /me/profile/setup-done",
  mySettings: "GET /me/settings",
  updateMyProfile: "PATCH /me/profile",
  myBlocks: "GET /me/blocks",
  catalogs: "GET /catalogs",
  profile: "GET /profiles/{id}",
  ackEvent: "POST /me/events/{id}/ack",
  issues: "GET /issues",
  verifyEmail: "POST /me/email/verify",
  sendEmailCode: "POST /me/email/code",
} as const satisfies Record<string, Route>;

export type ServiceRouteName = keyof typeof SERVICE_ROUTES;

/** The routes as a list, for checks of the fake service. */
export function serviceRouteList(): Route[] {
  return Object.values(SERVICE_ROUTES);
}
