import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { MUSIC_CLIENT } from "../../../tests/fake-service/routes/music.ts";
import { startFakeService, type FakeService } from "../../../tests/fake-service/index.ts";
import { fakeServiceFetch } from "../testing/fakeServiceFetch";
import { MusicClient, type MusicToken } from "./music";

// Track search against the fake music service over real HTTPS. The token
// comes from the service's client-credentials exchange, as the program's
// music_token makes it.

let service: FakeService;
beforeAll(async () => { service = await startFakeService(); });
afterAll(async () => { await service.close(); });
beforeEach(() => service.reset());

function client(now = () => Date.now()) {
  const fetch = fakeServiceFetch(service.caFile);
  const token = async (): Promise<MusicToken> => {
    const answer = await fetch(`${service.origin}/_outside/music-accounts/api/token`, {
      method: "POST", body: "grant_type=client_credentials",
      headers: { Authorization: `Basic ${Buffer.from(`${MUSIC_CLIENT.id}:${MUSIC_CLIENT.secret}`).toString("base64")}`, "Content-Type": "application/x-www-form-urlencoded" },
    });
    const body = answer.json() as { access_token: string; expires_in: number };
    return { accessToken: body.access_token, expiresIn: body.expires_in };
  };
  return new MusicClient({ token, get: (url, headers) => fetch(url, { method: "GET", headers }), base: () => `${service.origin}/_outside/music`, now });
}

const count = (path: string) => service.journal.entries({ path }).length;

describe("music search", () => {
  it("shares one token between concurrent searches, and maps tracks", async () => {
    const music = client();
    const [a, b] = await Promise.all([music.search("dancing"), music.search(" queen ")]);
    expect(count("/_outside/music-accounts/api/token")).toBe(1);
    expect(a.map((t) => t.id)).toEqual(["trk-dancing-queen", "trk-dancing-on-my-own"]);
    expect(b[0]).toEqual({
      id: "trk-dancing-queen", name: "Dancing Queen", artists: ["ABBA"], albumName: "Arrival",
      albumImageUrl: `${service.origin}/_outside/music-images/trk-dancing-queen-64.jpg`, previewUrl: null,
      externalUrl: "https://music.example.test/track/trk-dancing-queen",
    });
    // The same query again comes from memory.
    await music.search("dancing");
    expect(count("/_outside/music/v1/search")).toBe(2);
    expect(await music.search("   ")).toEqual([]);
  });

  it("fetches a new token a minute before expiry and after a 401", async () => {
    let time = 0;
    const music = client(() => time);
    await music.search("love");
    time = 3_540_001;
    await music.search("boy");
    expect(count("/_outside/music-accounts/api/token")).toBe(2);
    // The service forgets its tokens: the 401 drops ours, and the retry gets a new one.
    (service.control.state.data.music as { tokens: string[] }).tokens = [];
    expect((await music.search("freedom")).map((t) => t.id)).toEqual(["trk-freedom"]);
    expect(count("/_outside/music-accounts/api/token")).toBe(3);
  });

  it("fails a search with the program's text when the token cannot be had, asking the music service nothing", async () => {
    const music = new MusicClient({
      token: async () => { throw { kind: "Http", message: "Spotify credentials are not configured" }; },
      get: async () => { throw new Error("no request expected"); },
      base: () => `${service.origin}/_outside/music`,
    });
    const failure = await music.search("love").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe("Spotify credentials are not configured");
  });

  it("looks tracks up by id, skipping known ones", async () => {
    const music = client();
    await music.search("robyn");
    const tracks = await music.tracks(["trk-i-feel-love", "trk-dancing-on-my-own", "missing"]);
    expect(tracks.map((t) => t.name)).toEqual(["I Feel Love", "Dancing On My Own"]);
    const [lookup] = service.journal.entries({ path: "/_outside/music/v1/tracks" });
    expect(decodeURIComponent(lookup.query)).toBe("ids=trk-i-feel-love,missing");
  });
});
