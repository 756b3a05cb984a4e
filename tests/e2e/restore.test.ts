// A member's own profile, photos, blocks and favourites through a backup in
// the real program: exported with every category from the settings, imported
// into a new account from the restore offer, and sent back to the service
// from there: the blocks paced, a gone profile skipped, the favourite with its
// note, the restored profile applied from its prompt, its photo uploaded
// again without its camera and location metadata, and the member's album
// created again with its photo, cleaned the same way.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { accounts } from "../fake-service/routes/accounts.ts";
import { addItem, albumsData, createAlbum, type Album } from "../fake-service/routes/albums-data.ts";
import { chat } from "../fake-service/routes/chat-data.ts";
import { chatControl } from "../fake-service/routes/chat.ts";
import { member } from "../fake-service/routes/member.ts";
import { profiles } from "../fake-service/routes/profiles.ts";
import { recordUpload, type ProfileUpload } from "../fake-service/routes/uploads.ts";
import {
  MAIN_NAV, artifactsDir, button, needsProgram, startLane, startPastSetUp, stopLane, waitFor, xpathText, type Lane, type Session,
} from "./harness.js";
import { ALEX, exportFromSettings, FRESH, MEMBER, signIn } from "./backup-members.js";

const BLAKE = "303";
// Blocked once, no longer on the service: blocking it again answers 404.
const GONE = "404404";
const PHOTO = "ab".repeat(32);
// A third account that restores by dropping the file on the offer.
const DROPPER = { email: "drop.in@example.test", password: "Drop-In-42", profileId: "505" };

/** A small JPEG that names a camera and a place. */
function photoWithMetadata(): Buffer {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-photo-"));
  try {
    const file = path.join(dir, "photo.jpg");
    execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "color=c=teal:s=96x64", "-frames:v", "1", file]);
    execFileSync("exiftool", ["-q", "-overwrite_original", "-Make=RestoreTestCam", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N",
      "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("a restored own profile, photos, albums and blocks in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  const photo = photoWithMetadata();
  let trip: Album;

  /** The exported archive in Downloads/Tovix (one a day: a newer export replaces it). */
  function archivePath(): string {
    const folder = path.join(lane.home.root, "Downloads", "Tovix");
    const [file] = readdirSync(folder);
    return path.join(folder, file);
  }
  const archiveBytes = (name: string): Buffer => execFileSync("unzip", ["-p", archivePath(), name]);
  const archiveEntry = (name: string): string => archiveBytes(name).toString("utf8");

  /**
   * The device's copy of the member's own album, as the own-albums recording
   * keeps it: the album, its item and the item's file in the profile's media
   * folder. Rows and a copy the page recorded itself are kept as they are.
   */
  async function keepOwnAlbum(s: Session): Promise<void> {
    const db = `sqlite:chat-${MEMBER.profileId}.sqlite3`;
    const [item] = trip.items;
    const execute = async (query: string, values: unknown[]) => {
      const { error } = await s.invoke("plugin:sql|execute", { db, query, values });
      assert.equal(error, undefined, JSON.stringify(error));
    };
    await execute("INSERT OR IGNORE INTO own_albums (album_id, position, album_name) VALUES ($1, 0, $2)", [String(trip.id), trip.name]);
    await execute("INSERT OR IGNORE INTO own_album_media (content_id, album_id, position, content_type) VALUES ($1, $2, 0, $3)",
      [String(item.id), String(trip.id), item.contentType]);
    const name = randomBytes(16).toString("hex");
    const { error } = await s.invoke("media_file_download", {
      dir: `media-${MEMBER.profileId}`, name, url: `${lane.service.origin}/media/uploads/${item.hash}`,
    });
    assert.equal(error, undefined, JSON.stringify(error));
    await execute("UPDATE own_album_media SET file = $1 WHERE content_id = $2 AND file IS NULL", [name, String(item.id)]);
  }

  async function count(s: Session, profileId: string, query: string): Promise<number> {
    const { value } = await s.invoke<{ n: number }[]>("plugin:sql|select", { db: `sqlite:chat-${profileId}.sqlite3`, query, values: [] });
    return Number(value?.[0]?.n ?? 0);
  }

  before(async () => {
    lane = await startLane("restore");
    // The desktop names the download folder, and has made it, as it usually does.
    mkdirSync(path.join(lane.home.root, "Downloads"), { recursive: true });
    mkdirSync(path.join(lane.home.root, "config"), { recursive: true });
    writeFileSync(path.join(lane.home.root, "config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    lane.service.control.seed({
      profiles: {
        own: {
          [MEMBER.profileId]: { displayName: "Pat", about: "Hiking", age: 34, setupDone: true, media: [{ hash: PHOTO, type: "image", state: "ready" }] },
          [FRESH.profileId]: { displayName: "Fresh", setupDone: true },
          [DROPPER.profileId]: { displayName: "Drop", setupDone: true },
        },
        cards: {
          [MEMBER.profileId]: { displayName: "Pat", primaryMediaHash: PHOTO }, [FRESH.profileId]: { displayName: "Fresh" },
          [DROPPER.profileId]: { displayName: "Drop" }, [ALEX]: { displayName: "Alex" }, [BLAKE]: { displayName: "Blake" },
        },
      },
      pictureBodies: { [PHOTO]: { contentType: "image/jpeg", bodyBase64: photo.toString("base64") } },
    });
    chat(lane.service.control.state.data).blocks[MEMBER.profileId] = [BLAKE, GONE];
    const favourites = member(lane.service.control.state.data);
    favourites.favorites[MEMBER.profileId] = [ALEX];
    favourites.notes[MEMBER.profileId] = { [ALEX]: { note: "Met at the lake", phoneNumber: null } };
    chatControl(lane.service.control.state, lane.service.ws, "POST chat/conversation", {
      members: [MEMBER.profileId, ALEX],
      messages: [{ from: ALEX, text: "Kept in the backup", sentAt: Date.now() - 3_600_000 }],
    });
    for (const account of [FRESH, DROPPER]) {
      accounts(lane.service.control.state.data).users[account.email] = { password: account.password, profileId: account.profileId, confirmed: true };
    }
    // The member's own album with one photo, ready on the media host.
    const albums = albumsData(lane.service.control.state.data);
    trip = createAlbum(albums, MEMBER.profileId, "Trip");
    addItem(albums, trip, recordUpload(lane.service.control.state.data, MEMBER.profileId, "image/jpeg", photo).hash, "image/jpeg").processingReads = 0;
    session = await startPastSetUp(lane);
  });

  after(async () => {
    await session?.screenshot(path.join(artifactsDir, "restore-last.png")).catch(() => undefined);
    await stopLane(lane, session);
  });

  test("the member's own profile, photo, album and blocks are kept on the device and exported with every category", async () => {
    const s = session!;
    await signIn(s, MEMBER);
    await s.waitFor(MAIN_NAV);
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(`${MEMBER.profileId}:${ALEX}`)}]`);
    await s.waitForText("Kept in the backup");
    await waitFor("the own mirror", async () => {
      const photos = await count(s, MEMBER.profileId, "SELECT count(*) AS n FROM own_profile_photos WHERE file IS NOT NULL");
      const blocks = await count(s, MEMBER.profileId, "SELECT count(*) AS n FROM own_blocked_profiles");
      const details = await count(s, MEMBER.profileId, "SELECT count(*) AS n FROM own_profile_details WHERE data_json LIKE '%Hiking%'");
      return photos === 1 && blocks === 2 && details === 1 ? true : undefined;
    }, 30_000);
    await keepOwnAlbum(s);

    await exportFromSettings(s);
    const { value: listed } = await s.invoke<{ categories: string[] }[]>("list_local_backups");
    assert.equal(listed?.[0]?.categories.length, 12, JSON.stringify(listed));
    assert.match(archiveEntry("tables/own_albums.jsonl"), /"album_name":"Trip"/);
    assert.match(archiveEntry("tables/own_album_media.jsonl"), /"file":\{"\$mediaRef":"media\/\d+\.bin"\}/);

    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click(button("Log Out"));
    await s.click(`//*[@role='alertdialog']/button[normalize-space(.)='Log Out']`);
    await s.waitForText("Use your Tovix email and password.");
  });

  test("a new account imports it, blocks the restored profiles again, creates the album again and takes the restored profile and photo from the prompt", async () => {
    const s = session!;
    const since = lane.service.journal.mark();
    await signIn(s, FRESH);
    await s.waitForText("Restore your data?", 30_000);
    await s.click("//div[@class='list']/button[1]");
    await s.waitForText("Reloading", 30_000);
    await s.execute("window.__beforeRestoreReload = true");
    await waitFor("the reload after the import", async () =>
      ((await s.execute<boolean>("return window.__beforeRestoreReload === true")) ? undefined : true), 30_000);

    await s.waitForText("Take over your previous profile?", 30_000);
    await s.screenshot(path.join(artifactsDir, "restore-profile-prompt.png"));
    await s.click(button("Restore"));

    const uploads = () => ((lane.service.control.state.data.profileUploads ?? []) as ProfileUpload[]).filter((u) => u.profileId === FRESH.profileId);
    await waitFor("the restored photo's upload", async () => (uploads().length === 1 ? true : undefined), 30_000);
    const [upload] = uploads();
    const body = Buffer.from(upload.bodyBase64, "base64");
    assert.equal(upload.contentType, "image/jpeg");
    assert.deepEqual([...body.subarray(0, 2)], [0xff, 0xd8]);
    assert.ok(!body.includes("RestoreTestCam"), "the camera's name stays behind");
    assert.ok(!body.includes("Exif\0\0"), "no Exif block reaches the service");
    assert.equal(upload.thumbnail, "64,16,80,0", "the centred square of the 96x64 photo");

    await waitFor("the restored profile", async () => {
      const own = profiles(lane.service.control.state.data).own[FRESH.profileId];
      const media = albumsData(lane.service.control.state.data).profileMedia[FRESH.profileId] ?? [];
      return own.displayName === "Pat" && own.about === "Hiking" && media.map((m) => m.hash).join() === upload.hash ? true : undefined;
    }, 30_000);

    await waitFor("the restored blocks", async () => {
      const blocks = chat(lane.service.control.state.data).blocks[FRESH.profileId] ?? [];
      const left = await count(s, FRESH.profileId, "SELECT count(*) AS n FROM restored_blocked_profiles");
      return blocks.includes(BLAKE) && left === 0 ? true : undefined;
    }, 60_000);
    const tries = lane.service.journal.entries({ method: "PUT", sinceSeq: since }).filter((e) => /\/profiles\/\d+\/block$/.test(e.path));
    assert.deepEqual(tries.map((e) => [e.path.split("/")[4], e.status]).sort(), [[BLAKE, 204], [GONE, 404]].sort());
    assert.ok(Math.abs(tries[1].time - tries[0].time) >= 3000, "the blocks are at least 3 s apart");
    await waitFor("the block list recorded after the restore", async () =>
      ((await count(s, FRESH.profileId, "SELECT count(*) AS n FROM own_blocked_profiles")) === 1 ? true : undefined));

    await waitFor("the restored favourite with its note", async () => {
      const data = member(lane.service.control.state.data);
      return (data.favorites[FRESH.profileId] ?? []).includes(ALEX) && data.notes[FRESH.profileId]?.[ALEX]?.note === "Met at the lake" ? true : undefined;
    }, 30_000);

    const restoredAlbum = await waitFor("the album created again with its photo", async () => {
      const album = Object.values(albumsData(lane.service.control.state.data).albums).find((a) => a.ownerId === FRESH.profileId);
      return album && album.items.length === 1 ? album : undefined;
    }, 60_000);
    assert.equal(restoredAlbum.name, "Trip");
    const albumPhoto = Buffer.from(albumsData(lane.service.control.state.data).uploads[restoredAlbum.items[0].hash].body ?? "", "base64");
    // Album photos go up as they are kept, like a photo picked into an album.
    assert.ok(albumPhoto.equals(photo), `the album photo came back as ${albumPhoto.length} bytes of ${photo.length}`);
    await waitFor("the restored album rows used up", async () =>
      ((await count(s, FRESH.profileId, "SELECT count(*) AS n FROM restored_own_album_media")) === 0 ? true : undefined));

    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click("//a[normalize-space(.)='Data']");
    await s.waitFor("//*[@data-task='own_albums'][@data-state='done']", 30_000);
    await s.waitFor("//*[@data-task='blocked_profiles'][@data-state='done']", 30_000);
    await s.waitFor("//*[@data-task='favorites'][@data-state='done']");
    await s.screenshot(path.join(artifactsDir, "restore-settings.png"));
  });

  test("a profile database without the own profile exports the last snapshot of it, its picture included", async () => {
    const s = session!;
    const db = `sqlite:chat-${FRESH.profileId}.sqlite3`;
    const snapshot = { displayName: "From the snapshot", about: "Kept in the snapshot", primaryMediaHash: PHOTO, media: [{ hash: PHOTO, type: "image" }] };
    for (const [query, values] of [
      ["DELETE FROM own_profile_details", []],
      ["DELETE FROM own_profile_photos", []],
      ["INSERT OR REPLACE INTO profile_snapshots (profile_id, data, updated_at) VALUES ($1, $2, 1)", [FRESH.profileId, JSON.stringify(snapshot)]],
    ] as [string, unknown[]][]) {
      const { error } = await s.invoke("plugin:sql|execute", { db, query, values });
      assert.equal(error, undefined, JSON.stringify(error));
    }

    await exportFromSettings(s);
    const { value: inspected, error } = await s.invoke<{ ok: boolean; categories: string[] }>("inspect_backup_file", { srcPath: archivePath() });
    assert.equal(error, undefined, JSON.stringify(error));
    assert.equal(inspected?.ok, true);
    assert.ok(inspected?.categories.includes("profile_details") && inspected.categories.includes("profile_photos"), JSON.stringify(inspected));

    const [details] = archiveEntry("tables/own_profile_details.jsonl").trim().split("\n").map((line) => JSON.parse(line) as { data_json: string });
    assert.deepEqual(JSON.parse(details.data_json), { aboutMe: "Kept in the snapshot", displayName: "From the snapshot" });
    const photos = archiveEntry("tables/own_profile_photos.jsonl").trim().split("\n").map((line) => JSON.parse(line) as { media_hash: string; file: { $mediaRef: string } });
    assert.deepEqual(photos.map((p) => [p.media_hash, p.file.$mediaRef.startsWith("media/")]), [[PHOTO, true]]);
    // The picture is the one the media host serves for the hash.
    assert.ok(archiveBytes(photos[0].file.$mediaRef).equals(photo), "the exported picture");
  });

  test("a backup dropped on the offer is imported from a copy in the cache, which is gone afterwards", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click(button("Log Out"));
    await s.click(`//*[@role='alertdialog']/button[normalize-space(.)='Log Out']`);
    await signIn(s, DROPPER);
    await s.waitForText("Restore your data?", 30_000);
    const { value: cache } = await s.invoke<string>("plugin:path|resolve_directory", { directory: "AppCache" });
    const staging = path.join(cache!, "backup-tmp");
    // What the desktop hands the page for a dropped file: its bytes, without a path.
    await s.execute(`
      const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], "tovix-data.zip", { type: "application/zip" }));
      const offer = document.querySelector("[role='dialog']");
      offer.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
      offer.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    `, [readFileSync(archivePath()).toString("base64")]);
    await s.waitForText("Reloading", 30_000);
    assert.deepEqual(readdirSync(staging), []);
    await waitFor("the restored chat", async () =>
      ((await count(s, DROPPER.profileId, "SELECT count(*) AS n FROM messages WHERE body_json LIKE '%Kept in the backup%'")) > 0 ? true : undefined), 30_000);
  });
});
