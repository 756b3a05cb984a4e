// The outside services the page talks to directly, by base address (no
// trailing slash). A release page uses the production hosts below, the same
// ones the program's build settings name; test and demo programs answer
// get_server_config with an "outside" member that points every service at
// the fake service instead.

import { UPDATE_HOST_ORIGIN } from "./appInfo";

export interface OutsideServices {
  geocoding: string;
  ipGeolocation: string;
  mapTiles: string;
  translate: string;
  gemini: string;
  openai: string;
  anthropic: string;
  gifApi: string;
  musicAccounts: string;
  musicApi: string;
  musicImages: string;
  codeHostApi: string;
  roomServer: string;
  // The update host's release list is read by the page itself.
  updateHost: string;
}

export const RELEASE_OUTSIDE_SERVICES: OutsideServices = {
  geocoding: "https://nominatim.openstreetmap.org",
  ipGeolocation: "https://ipapi.co",
  mapTiles: "https://tiles.openfreemap.org",
  translate: "https://translation.googleapis.com",
  gemini: "https://generativelanguage.googleapis.com",
  openai: "https://api.openai.com",
  anthropic: "https://api.anthropic.com",
  gifApi: "https://api.gifs.test",
  musicAccounts: "https://authorize.music.apple.com",
  musicApi: "https://api.music.apple.com",
  musicImages: "https://is1-ssl.mzstatic.com",
  codeHostApi: "https://api.github.com",
  roomServer: "wss://rooms.tovix.test",
  updateHost: UPDATE_HOST_ORIGIN,
};

const NAMES = Object.keys(RELEASE_OUTSIDE_SERVICES) as (keyof OutsideServices)[];

// The native answer's member over the built-in hosts: only absolute http(s)
// or ws(s) addresses are taken, one by one, so a partial or malformed answer
// never leaves a service without a base.
export function outsideServicesFrom(value: unknown): OutsideServices {
  const services = { ...RELEASE_OUTSIDE_SERVICES };
  if (!value || typeof value !== "object") return services;
  const given = value as Record<string, unknown>;
  for (const name of NAMES) {
    const base = given[name];
    if (typeof base === "string" && /^(https?|wss?):\/\/[^/]/.test(base)) services[name] = base.replace(/\/+$/, "");
  }
  return services;
}

/** The GIF service's hosts in a release build; the build settings name the same ones. */
export const RELEASE_GIF_HOSTS: readonly string[] = [
  "api.gifs.test", "media.gifs.test", "media0.gifs.test", "media1.gifs.test", "media2.gifs.test", "media3.gifs.test", "media4.gifs.test",
];

/** Hosts GIF pictures may be shown from: the release hosts, or the one host a test build points the service at. */
export function gifHostsOf(services: OutsideServices): readonly string[] {
  if (services.gifApi === RELEASE_OUTSIDE_SERVICES.gifApi) return RELEASE_GIF_HOSTS;
  try {
    return [new URL(services.gifApi).hostname];
  } catch {
    return [];
  }
}
