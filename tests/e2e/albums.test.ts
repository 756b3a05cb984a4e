// Albums between members in the real program against the fake service: a
// profile that shares albums with the member shows its album badge, which
// opens the shared album; a photo the member sent in a chat goes into one of
// the member's own albums by its media id; videos beyond an album's video
// limits are skipped with a notice while the others are uploaded.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { addItem, albumsData, createAlbum } from "../fake-service/routes/albums-data.ts";
import { chat, sendMessage } from "../fake-service/routes/chat-data.ts";
import { recordUpload } from "../fake-service/routes/uploads.ts";
import { mp4Video, photoWithLocation, pickSeveral, probeVideo } from "./media-files.js";
import { MAIN_NAV, artifactsDir, button, endLane, needsProgram, signedInSession, startLane, waitFor, xpathText, type Lane, type Session } from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const ALEX = "9007199254740993101";
const CONVERSATION = `${MEMBER.profileId}:${ALEX}`;
const BADGE = "//section[@aria-label='Albums shared with you']//button[@class='album-badge']";

// Moves the page to one of its screens, as a link inside it would.
async function go(s: Session, to: string): Promise<void> {
  await s.execute("history.pushState({}, '', arguments[0]); window.dispatchEvent(new PopStateEvent('popstate'));", [to]);
}

describe("albums between members in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  const albums = () => albumsData(lane.service.control.state.data);
  let alexAlbum: { id: number };
  let keepers: { id: number };
  let clips: ReturnType<typeof createAlbum>;
  let sent: { mediaId: string; hash: string };

  before(async () => {
    lane = await startLane("albums");
    lane.service.control.seed({ profiles: { own: {}, cards: { [MEMBER.profileId]: { displayName: "Pat" }, [ALEX]: { displayName: "Alex" } } } });
    const data = lane.service.control.state.data;
    // Alex shares an album with the member; the member has an album of their own.
    const theirs = createAlbum(albums(), ALEX, "Alex's weekend");
    const picture = recordUpload(data, ALEX, "image/jpeg", photoWithLocation());
    addItem(albums(), theirs, picture.hash, "image/jpeg").processingReads = 0;
    theirs.shares[MEMBER.profileId] = { expiration: "INDEFINITE", sharedAt: Date.now() };
    alexAlbum = theirs;
    keepers = createAlbum(albums(), MEMBER.profileId, "Keepers");
    // An album that already holds a video, under limits that leave room for one more of at least 2 s.
    clips = createAlbum(albums(), MEMBER.profileId, "Clips");
    addItem(albums(), clips, "0".repeat(64), "video/mp4").processingReads = 0;
    (albums().albumVideoLimits ??= {})[MEMBER.profileId] = { maxVideosPerAlbum: 2, minVideoDurationMs: 2000 };
    // A photo the member sent Alex earlier.
    sent = recordUpload(data, MEMBER.profileId, "image/jpeg", photoWithLocation("40x30"));
    sendMessage(chat(data), ALEX, { to: { profileId: MEMBER.profileId }, type: "Text", body: { text: "Show me more!" } }, Date.now() - 120_000);
    sendMessage(chat(data), MEMBER.profileId, {
      to: { profileId: ALEX }, type: "Image", body: { mediaId: sent.mediaId, url: `${lane.service.origin}/media/uploads/${sent.hash}`, width: null, height: null },
    }, Date.now() - 60_000);
    session = await signedInSession(lane, MEMBER);
  });

  after(() => endLane(lane, session, "albums"));

  test("a profile sharing albums with the member shows the album badge, which opens the shared album", async () => {
    const s = session!;
    await s.waitFor(MAIN_NAV);
    await go(s, `/profile/${ALEX}`);
    await s.waitFor(`${BADGE}[.//span[@class='album-badge-count'][normalize-space(.)='1']]`);
    // The badge shows the album's blurred cover.
    const cover = await s.execute<string>(`return document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.getAttribute("src")`,
      [`${BADGE}//img`]);
    // The media proxy carries the remote address base64url-encoded after "i".
    const remote = Buffer.from(cover.replace(/^qvmedia:\/\/localhost\/i/, ""), "base64url").toString("utf8");
    assert.match(remote, /\/media\/uploads\/[0-9a-f]{64}\?blur=1$/);
    await s.screenshot(path.join(artifactsDir, "albums-profile-badge.png"));
    assert.ok(lane.service.journal.entries({ method: "GET", path: `/api/v1/profiles/${ALEX}/albums` }).length > 0);

    await s.click(BADGE);
    await s.click(`//a[@href='/chat/albums/${alexAlbum.id}'][.//span[normalize-space(.)="Alex's weekend"]]`);
    await s.waitFor("//ol[@aria-label='Album items']//img[@class='album-item']");
    await s.waitFor(`//h1[normalize-space(.)="Alex's weekend"]`);
    assert.ok(lane.service.journal.entries({ method: "POST", path: `/api/v1/albums/${alexAlbum.id}/views` }).length > 0, "opening the album counts as its view");
    await s.screenshot(path.join(artifactsDir, "albums-shared-album.png"));
  });

  test("a photo the member sent in a chat goes into an own album by its media id", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    const photo = "//li[contains(@class,'message own')][.//img[@class='message-media']]";
    await s.click(`${photo}${button("Add to album")}`);
    const form = `${photo}//form[@aria-label='Add to album']`;
    await s.waitFor(`${form}//select[@aria-label='Album']/option[@value='${keepers.id}'][normalize-space(.)='Keepers']`);
    const mark = lane.service.journal.mark();
    await s.click(`${form}${button("Add")}`);
    await s.waitFor("//*[normalize-space(.)='Added to the album']");
    const added = lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: `/api/v1/albums/${keepers.id}/items/from-media` });
    assert.equal(added.length, 1);
    assert.deepEqual(JSON.parse(added[0].body.toString("utf8")), { mediaIds: [sent.mediaId], announce: false });
    const album = albums().albums[String(keepers.id)];
    assert.deepEqual(album.items.map((i) => i.hash), [sent.hash]);
    await s.screenshot(path.join(artifactsDir, "albums-added-from-chat.png"));

    // The album itself now shows the photo to its owner.
    album.items[0].processingReads = 0;
    await go(s, `/chat/albums/${keepers.id}`);
    await s.waitFor(`//ol[@aria-label='Album items']/li[@data-item-id='${album.items[0].id}']//img[@class='album-item']`);
    await s.waitFor("//h1[normalize-space(.)='Keepers']");
    await s.screenshot(path.join(artifactsDir, "albums-own-album.png"));
  });

  test("videos beyond the album's video limits are skipped with a notice each; the one that fits is uploaded", async () => {
    const s = session!;
    const toast = (text: string) => `//div[@class='toast'][normalize-space(.)=${xpathText(text)}]`;
    await go(s, `/chat/albums/${clips.id}`);
    await s.waitFor("//h1[normalize-space(.)='Clips']");
    const mark = lane.service.journal.mark();
    // One pick: too short while there is room, long enough, then one over the count.
    await pickSeveral(s, "Add photos or videos", [
      { name: "short.mp4", type: "video/mp4", bytes: mp4Video(1) },
      { name: "fits.mp4", type: "video/mp4", bytes: mp4Video(3) },
      { name: "second.mp4", type: "video/mp4", bytes: mp4Video(5) },
    ]);
    await s.waitFor(toast("\"short.mp4\" is too short (min 2 s)."));
    await s.screenshot(path.join(artifactsDir, "albums-video-too-short.png"));
    await s.waitFor(toast("\"second.mp4\" skipped — album video limit reached (max 2)."), 120_000);
    await s.screenshot(path.join(artifactsDir, "albums-video-limit.png"));

    const album = albums().albums[String(clips.id)];
    const uploads = lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: `/api/v1/albums/${clips.id}/items` });
    assert.equal(uploads.length, 1, "only the video that fits reaches the service");
    assert.equal(album.items.length, 2);
    assert.equal(album.items[1].contentType, "video/mp4");
    // The one uploaded is the 3 s video, not the 1 s or the 5 s one.
    const received = albums().uploads[album.items[1].hash]?.body;
    assert.ok(received, "the service kept the uploaded video");
    const { duration } = probeVideo(Buffer.from(received, "base64"));
    assert.ok(Math.abs(duration - 3) < 0.5, `the upload lasts ${duration} s`);
    await s.waitFor(`//ol[@aria-label='Album items']/li[@data-item-id='${album.items[1].id}']`);
    // The page asked for the limits and counted the album's videos before each upload.
    assert.ok(lane.service.journal.entries({ sinceSeq: mark, method: "GET", path: "/api/v1/me/albums/limits" }).length > 0);
  });
});
