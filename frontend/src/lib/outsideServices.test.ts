import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { outsideServicesFrom, RELEASE_OUTSIDE_SERVICES } from "./outsideServices";

// The program's build settings name the same production hosts.
function buildSetting(name: string): string {
  const file = readFileSync(fileURLToPath(new URL("../../../cmake/TovixSettings.cmake", import.meta.url)), "utf8");
  const found = new RegExp(`set\\(${name}\\s+"([^"]*)"`).exec(file);
  if (!found) throw new Error(`no build setting ${name}`);
  return found[1];
}

describe("outside services", () => {
  it("keeps the production hosts of the build settings", () => {
    const host = (name: string) => `https://${buildSetting(name)}`;
    expect(RELEASE_OUTSIDE_SERVICES).toEqual({
      geocoding: host("TOVIX_GEOCODING_HOST"),
      ipGeolocation: host("TOVIX_IP_GEOLOCATION_HOST"),
      mapTiles: host("TOVIX_MAP_TILE_HOST"),
      translate: host("TOVIX_TRANSLATION_HOST"),
      gemini: host("TOVIX_GENERATIVE_LANGUAGE_HOST"),
      openai: host("TOVIX_AI_VENDOR_1_HOST"),
      anthropic: host("TOVIX_AI_VENDOR_2_HOST"),
      gifApi: `https://${buildSetting("TOVIX_GIF_SERVICE_HOSTS").split(",")[0]}`,
      musicAccounts: buildSetting("TOVIX_MUSIC_ACCOUNTS_ORIGIN"),
      musicApi: buildSetting("TOVIX_MUSIC_API_ORIGIN"),
      musicImages: host("TOVIX_MUSIC_IMAGE_HOST"),
      codeHostApi: host("TOVIX_CODE_HOST_API"),
      roomServer: buildSetting("TOVIX_ROOM_SERVER_ORIGIN"),
      updateHost: buildSetting("TOVIX_UPDATE_ORIGIN"),
    });
  });

  it("takes each well-formed base of the native answer and keeps the rest", () => {
    const services = outsideServicesFrom({
      geocoding: "https://127.0.0.1:8443/_outside/geocoding/",
      ipGeolocation: "javascript:alert(1)",
      roomServer: "wss://127.0.0.1:8443/_outside/room",
      mapTiles: 7,
    });
    expect(services.geocoding).toBe("https://127.0.0.1:8443/_outside/geocoding");
    expect(services.ipGeolocation).toBe(RELEASE_OUTSIDE_SERVICES.ipGeolocation);
    expect(services.roomServer).toBe("wss://127.0.0.1:8443/_outside/room");
    expect(services.mapTiles).toBe(RELEASE_OUTSIDE_SERVICES.mapTiles);
    expect(outsideServicesFrom(undefined)).toEqual(RELEASE_OUTSIDE_SERVICES);
  });
});
