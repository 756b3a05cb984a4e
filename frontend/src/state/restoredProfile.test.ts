import { beforeEach, describe, expect, it } from "vitest";
import type { TravelPlan } from "../api/profileApi";
import type { OwnMirrorStore } from "../data/ownMirrorStore";
import type { PageDatabases } from "../data/profileDb";
import { profilePatchOf, updateRecordOf } from "./ownProfileRecord";
import { useProfileDb } from "../testing/profileDbFixture";
import { recordBlockList, recordOwnProfile } from "./ownMirror";
import { applyRestoredDetails, applyRestoredPhotos, centredSquare, restoredOffer, type RestoredProfileDeps } from "./restoredProfile";
import { RestoreTasks } from "./restoreTasks";

const OWN = "202";
const HASH = (c: string) => c.repeat(32);
const profile = useProfileDb(OWN, "tovix-own-");
let dbs: PageDatabases;
let store: OwnMirrorStore;
beforeEach(() => ({ dbs, store } = profile));

const serviceProfile = {
  displayName: "Pat", about: "Hiking", age: 34,
  attributes: { heightCm: 180, tribes: [2, 5], interestedIn: { genders: [1], couples: true }, tags: ["coffee"] },
  visibility: { showAge: true }, social: { instagram: "pat.ig", twitter: "" },
  songIds: ["s1", "s2"], travelPlans: [{ id: "1", geohash: "u4pr", startsAt: "2030-01-01", endsAt: "2030-01-05", showOnProfile: true, notes: "" }],
};

describe("own profile record", () => {
  it("reads the service's profile into the mirror's record and back into the same patch", () => {
    const record = updateRecordOf(serviceProfile);
    expect(record).toMatchObject({
      displayName: "Pat", aboutMe: "Hiking", age: 34, height: 180, tribes: [2, 5], interestedInGenders: [1], interestedInCouples: true,
      profileTags: ["coffee"], showAge: true, socialNetworks: { instagram: { userId: "pat.ig" } }, spotifySongIds: ["s1", "s2"],
      travelPlans: [{ geohash: "u4pr", startDate: "2030-01-01", endDate: "2030-01-05", showOnProfile: true, notes: "" }],
    });
    expect(profilePatchOf(record)).toEqual({
      displayName: "Pat", about: "Hiking", age: 34, visibility: { showAge: true },
      attributes: { heightCm: 180, tribes: [2, 5], interestedIn: { genders: [1], couples: true }, tags: ["coffee"] },
      social: { instagram: "pat.ig" },
    });
    // Fields of the wrong type never reach the service.
    expect(profilePatchOf({ age: "34", tribes: ["x"], displayName: "Sam" })).toEqual({ displayName: "Sam" });
  });

  it("records the own profile, keeps earlier songs when the answer has none, and downloads each photo once", async () => {
    const downloads: string[] = [];
    let names = 0;
    const deps = {
      store, dbs,
      service: {
        getOwnProfile: async () => ({ displayName: "Pat" }),
        getUploadedProfileMedia: async () => [{ hash: HASH("a"), type: "image" }, { hash: HASH("b"), type: "video" }, { hash: "not-a-hash" }, { hash: HASH("c") }],
        getBlockedProfileIds: async () => ["5", "6", "5"],
      },
      native: {
        download: async (_dir: string, name: string, url: string) => {
          downloads.push(`${name} ${url}`);
          return { mimeType: "image/jpeg" };
        },
        mediaBase: () => "https://media.test",
        randomName: () => `file${++names}`,
      },
    };
    await store.setOwnProfileDetails({ displayName: "Old", spotifySongIds: ["s9"] });
    expect(await recordOwnProfile(deps, () => true)).toBe(true);
    expect(await store.ownProfileDetails()).toEqual({ displayName: "Pat", spotifySongIds: ["s9"] });
    expect(downloads).toEqual([
      `file1 https://media.test/images/profile/1024x1024/${HASH("a")}`,
      `file2 https://media.test/images/profile/1024x1024/${HASH("c")}`,
    ]);
    expect(await store.ownPhotosWithoutCopy()).toEqual([]);
    await recordOwnProfile(deps, () => true);
    expect(downloads).toHaveLength(2);

    expect(await recordBlockList(deps, () => true)).toBe(true);
    const db = await dbs.profileDb();
    expect((await db.select("SELECT profile_id FROM own_blocked_profiles ORDER BY profile_id")).map((r) => r.profile_id)).toEqual(["5", "6"]);
  });
});

describe("restored profile", () => {
  let calls: string[];
  let media: string[];
  let trips: TravelPlan[];
  let songs: string[];
  let failUpload: boolean;
  const deps = (): RestoredProfileDeps => ({
    store,
    tasks: new RestoreTasks({
      store, dbFile: () => dbs.fileName(), recordBlockList: async () => undefined, sleep: async () => undefined, random: () => 0,
      service: { blockedIds: async () => [], block: async () => undefined, favorites: async () => [], addFavorite: async () => undefined, setFavoriteNote: async () => undefined },
      media: { uploadDrawerItem: async () => "", ownAlbumIds: async () => [], createAlbum: async () => "", uploadAlbumItem: async () => undefined, readFile: async () => null },
    }),
    service: {
      getOwnProfile: async () => serviceProfile,
      getUploadedProfileMedia: async () => media.map((hash) => ({ hash, type: "image" })),
      getTravelPlans: async () => trips,
      patchOwnProfile: async (patch) => void calls.push(`patch ${JSON.stringify(patch)}`),
      getSpotifyFavoriteSongIds: async () => songs,
      setSpotifyFavoriteSongIds: async (ids) => void calls.push(`songs ${ids.join(",")}`),
      createTravelPlan: async (plan) => void calls.push(`trip ${plan.geohash}`),
      setProfileMedia: async (hashes) => void calls.push(`media ${hashes.join(",")}`),
      uploadProfilePhoto: async (body, type, thumbnail) => {
        if (failUpload) throw new Error("Failed to upload profile image");
        calls.push(`upload ${new TextDecoder().decode(body)} ${type} ${thumbnail}`);
        return HASH(String(calls.length));
      },
    },
    native: {
      readFile: async (name) => new TextEncoder().encode(`raw-${name}`),
      sanitize: async (bytes) => ({ body: new TextEncoder().encode(`clean-${new TextDecoder().decode(bytes)}`), contentType: "image/jpeg" }),
      imageSize: async () => ({ width: 400, height: 300 }),
    },
    sleep: async (ms) => void calls.push(`wait ${ms}`),
    random: () => 0,
    now: () => Date.parse("2029-06-01"),
  });
  beforeEach(() => {
    calls = [];
    media = [HASH("a")];
    trips = [{ geohash: "u4pr", startsAt: "2030-01-01", endsAt: "2030-01-05", showOnProfile: true, notes: "" }];
    songs = ["s1", "s2"];
    failUpload = false;
  });
  const seedDetails = async (record: Record<string, unknown>) => {
    const db = await dbs.profileDb();
    await db.execute("INSERT INTO restored_profile_details (key, data_json) VALUES ('profile', $1)", [JSON.stringify(record)]);
  };
  const seedPhotos = async (rows: [string, string | null][]) => {
    const db = await dbs.profileDb();
    for (const [i, [hash, file]] of rows.entries()) {
      await db.execute("INSERT INTO restored_profile_photos (media_hash, position, file) VALUES ($1, $2, $3)", [hash, i, file]);
    }
  };

  it("discards restored details and photos equal to the current profile without offering anything", async () => {
    await seedDetails({ ...updateRecordOf(serviceProfile), travelPlans: [{ geohash: "u4pr", startDate: "2030-01-01", endDate: "2030-01-05", showOnProfile: true, notes: "" }] });
    await seedPhotos([[HASH("a"), "f1"]]);
    expect(await restoredOffer(deps(), OWN)).toBeNull();
    expect(await store.restoredDetails()).toBeNull();
    expect(await store.restoredPhotos()).toEqual([]);
  });

  it("applies changed details: the patch, the first 5 songs and only the trips still to come and not present", async () => {
    await seedDetails({
      displayName: "Sam", age: 34, spotifySongIds: ["1", "2", "3", "4", "5", "6"],
      travelPlans: [
        { geohash: "u4pr", startDate: "2030-01-01", endDate: "2030-01-05", showOnProfile: true, notes: "" },
        { geohash: "gcpv", startDate: "2030-02-01", endDate: "2030-02-03", showOnProfile: false, notes: "" },
        { geohash: "dr5r", startDate: "2020-02-01", endDate: "2020-02-03", showOnProfile: false, notes: "" },
      ],
    });
    const d = deps();
    const offer = await restoredOffer(d, OWN);
    expect(offer?.details).not.toBeNull();
    expect(await applyRestoredDetails(d, offer!)).toBe(true);
    expect(calls).toEqual(['patch {"displayName":"Sam","age":34}', "songs 1,2,3,4,5", "trip gcpv"]);
    expect(await store.restoredDetails()).toBeNull();
  });

  it("uploads cleaned photos with a centred square, reuses hashes already there, and pauses between uploads", async () => {
    expect(centredSquare(400, 300)).toBe("300,50,350,0");
    await seedPhotos([[HASH("a"), "f1"], [HASH("b"), "f2"], [HASH("c"), null], [HASH("d"), "f4"]]);
    const d = deps();
    const offer = await restoredOffer(d, OWN);
    expect(await applyRestoredPhotos(d, offer!)).toBe(true);
    expect(calls).toEqual([
      "wait 6000", "upload clean-raw-f2 image/jpeg 300,50,350,0",
      "wait 6000", "upload clean-raw-f4 image/jpeg 300,50,350,0",
      `media ${HASH("a")},${HASH("2")},${HASH("4")}`,
    ]);
    expect(await store.restoredPhotos()).toEqual([]);
  });

  it("a failed upload keeps the photos, with the hashes already uploaded, for the next attempt", async () => {
    await seedPhotos([[HASH("b"), "f2"], [HASH("c"), "f3"]]);
    const d = deps();
    const offer = await restoredOffer(d, OWN);
    const upload = d.service.uploadProfilePhoto;
    let uploads = 0;
    d.service.uploadProfilePhoto = async (...args) => {
      if (++uploads === 2) failUpload = true;
      return upload(...args);
    };
    expect(await applyRestoredPhotos(d, offer!)).toBe(false);
    expect((await store.restoredPhotos()).map((p) => p.uploadedHash)).toEqual([HASH("1"), null]);
    expect((await d.tasks.status()).find((t) => t.id === "profile_photos")?.state).toBe("failed");

    failUpload = false;
    calls = [];
    expect(await applyRestoredPhotos(d, (await restoredOffer(d, OWN))!)).toBe(true);
    expect(calls.filter((c) => c.startsWith("upload"))).toEqual(["upload clean-raw-f3 image/jpeg 300,50,350,0"]);
  });
});
