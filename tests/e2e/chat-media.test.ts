// Media in the real program against the fake service: a photo picked in a
// conversation reaches the service byte for byte as picked (an animated GIF
// stays animated), goes out as an image message with an upload tile, and
// shows from its local copy after the page starts again; a turned photo
// arrives redrawn, without its camera and location details; a voice message
// shows its length; an album is made, filled and shared with
// an expiry; the conversation's shared media lists the photo.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { chatControl } from "../fake-service/routes/chat.ts";
import { addItem, createAlbum, type AlbumsData } from "../fake-service/routes/albums-data.ts";
import { recordUpload, type ProfileUpload } from "../fake-service/routes/uploads.ts";
import { call } from "../fake-service/test-client.ts";
import { animatedGif, exifTags, gifFrames, photoWithLocation, pick, pictureSize, probeVideo } from "./media-files.js";
import {
  MAIN_NAV, artifactsDir, button, field, needsProgram, startLane, startPastSetUp, stopLane, waitFor, withoutSwitches, xpathText, type Lane, type Session, signedInSession, endLane,
} from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const ALEX = "9007199254740993101";
const CONVERSATION = `${MEMBER.profileId}:${ALEX}`;
const PHOTO_EDITOR = "//div[@role='dialog'][@aria-label='Edit photo']";
const TRIM_EDITOR = "//div[@role='dialog'][@aria-label='Choose the part to send']";
// Matches once the trim editor has closed, so a Send that missed is made again.
const TRIM_EDITOR_CLOSED = `//body[not(.${TRIM_EDITOR})]`;

// An 8 s MP4 with a title and a recorded position in its metadata.
function videoWithMetadata(): Buffer {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-video-"));
  try {
    const file = path.join(dir, "walk.mp4");
    execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=8", "-f", "lavfi", "-i", "sine=frequency=440:duration=8",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", "-metadata", "title=Secret walk", "-metadata", "location=+52.5200+013.4000/", file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// About 100 MB and 27 s: a noisy 9 s clip (noise keeps the encoder from
// making it small) repeated three times without encoding again, with a title
// and a recorded position in its metadata. Written to `folder`.
function largeVideoWithMetadata(folder: string): string {
  const part = path.join(folder, "part.mp4");
  const file = path.join(folder, "long walk.mp4");
  const ffmpeg = (args: string[]) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args], { stdio: ["ignore", "ignore", "pipe"] });
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=9", "-f", "lavfi", "-i", "sine=frequency=440:duration=9", "-vf", "noise=alls=80:allf=t",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-qp", "10", "-g", "30", "-c:a", "aac", "-shortest", part]);
  ffmpeg(["-stream_loop", "2", "-i", part, "-c", "copy", "-metadata", "title=Secret walk", "-metadata", "location=+52.5200+013.4000/", "-movflags", "+faststart", file]);
  rmSync(part);
  return file;
}

// Starts counting a process's peak resident memory afresh.
function resetPeakMemory(pid: number): void {
  writeFileSync(`/proc/${pid}/clear_refs`, "5");
}

// The highest resident memory of a process since its peak was last reset, in bytes.
function peakMemory(pid: number): number {
  const kib = /^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1];
  assert.ok(kib, `no peak memory for ${pid}`);
  return Number(kib) * 1024;
}

function residentMemory(pid: number): number {
  const kib = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1];
  assert.ok(kib, `no resident memory for ${pid}`);
  return Number(kib) * 1024;
}

const sha256 = (bytes: Buffer) => createHash("sha256").update(bytes).digest("hex");

const FAILED_VIDEO_TILE = "const tile = document.querySelector(\"li.upload-tile.failed[data-upload-kind='video']\"); return tile ? tile.textContent : null";

// What an upload that did not arrive left behind: the page's tiles and their
// percents, and what the service was asked since it started.
async function uploadState(s: Session, lane: Lane, sinceSeq: number): Promise<string> {
  const tiles = await s.execute<unknown>(`return { tiles: [...document.querySelectorAll("li.upload-tile")].map((t) => t.className + ": " + t.textContent),
    percents: window.__tilePercents ?? null }`).catch((error: Error) => `no page state (${error.message})`);
  const asked = lane.service.journal.entries({ sinceSeq })
    .map((e) => `${e.method} ${e.path} ${e.status ?? "unanswered"}${e.bodyLength !== undefined ? ` ${e.bodyLength} bytes` : ""}`);
  return `page ${JSON.stringify(tiles)}; service asked ${JSON.stringify(asked)}`;
}

// Moves a range input as a drag would, through React's value setter.
async function slide(s: Session, label: string, value: number): Promise<void> {
  await s.execute(`const input = document.querySelector("input[type='range'][aria-label='" + arguments[0] + "']");
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(input, String(arguments[1])); input.dispatchEvent(new Event('input', { bubbles: true }));`, [label, value]);
}

// Plays a message's video element, muted, until it is past half a second
// with a decoded frame; answers where its source came from.
async function playsInPage(s: Session, xpath: string): Promise<string> {
  await s.execute(`const video = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
    video.muted = true; window.__playFailure = null;
    video.play().catch((e) => { window.__playFailure = String(e); });`, [xpath]);
  let last = {};
  const state = await waitFor("the message's video to play", async () => {
    const now = await s.execute<{ time: number; ready: number; network: number; paused: boolean; error: number | null; failure: string | null; src: string }>(
      `const video = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
       return { time: video.currentTime, ready: video.readyState, network: video.networkState, paused: video.paused, error: video.error && video.error.code, failure: window.__playFailure, src: video.currentSrc };`, [xpath]);
    last = now;
    assert.equal(now.error, null, JSON.stringify(now));
    assert.equal(now.failure, null, JSON.stringify(now));
    return now.time > 0.5 && now.ready >= 2 ? now : undefined;
  }, 60_000).catch((error: Error) => { throw new Error(`${error.message} ${JSON.stringify(last)}`); });
  assert.match(state.src, /^qvmedia:\/\/localhost\//);
  await s.execute("document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.pause()", [xpath]);
  return state.src;
}

describe("media in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  const control = (action: string, body: Record<string, unknown> = {}) =>
    chatControl(lane.service.control.state, lane.service.ws, action, body) as Record<string, unknown>;
  const albums = () => lane.service.control.state.data.albums as AlbumsData;
  const imageMessages = () => Object.values((control("GET chat/state") as { messages: Record<string, { type: string; senderId: string; body: Record<string, unknown> }> }).messages)
    .filter((m) => m.type === "Image" && m.senderId === MEMBER.profileId);

  before(async () => {
    lane = await startLane("chat-media");
    lane.service.control.seed({
      profiles: { own: {}, cards: { [MEMBER.profileId]: { displayName: "Pat" }, [ALEX]: { displayName: "Alex" } } },
    });
    control("POST chat/conversation", { members: [MEMBER.profileId, ALEX], messages: [{ from: ALEX, text: "Send me a picture!", sentAt: Date.now() - 60_000 }] });
    session = await signedInSession(lane, MEMBER);
  });

  after(() => endLane(lane, session, "chat-media"));

  test("a large photo sent untouched reaches the service byte for byte, with a progress tile, and shows from its local copy after a restart of the page", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await s.waitForText("Send me a picture!");
    // Over 4 MiB and 3000 x 2250: more than the program's own photo cleaning would keep.
    const original = photoWithLocation("3000x2250", { noise: true });
    assert.ok(original.length > 4 * 1024 * 1024, `the fixture has ${original.length} bytes`);

    const sinceSeq = lane.service.journal.mark();
    await pick(s, "Photo or video", "holiday.jpg", "image/jpeg", original);
    await s.waitForText("3000 × 2250 pixels", 30_000);
    await s.click(`${PHOTO_EDITOR}${button("Send")}`);
    // Building the request of a photo this large keeps the page busy for a while on a slow machine.
    await s.waitFor("//li[contains(@class,'upload-tile')]", 30_000);
    const sent = await waitFor("the image message", async () => imageMessages()[0], 60_000)
      .catch(async (error: Error) => { throw new Error(`${error.message}; ${await uploadState(s, lane, sinceSeq)}`); });
    // The service names an upload by the SHA-256 of the bytes it received.
    assert.equal(sent.body.imageHash, sha256(original));
    assert.equal(albums().uploads[String(sent.body.imageHash)]?.contentType, "image/jpeg");

    const localImage = "//li[@data-state='sent']//img[@class='message-media'][@data-local='true']";
    await s.waitFor(localImage);
    await s.refresh();
    await s.waitForText("Send me a picture!");
    await s.waitFor(localImage);
    const src = await s.execute<string>(`return document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.src`, [localImage]);
    assert.match(src, /^qvmedia:\/\/localhost\/l/);
    const { value: rows } = await s.invoke<{ fetch_status: string; file: string }[]>("plugin:sql|select", {
      db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, query: "SELECT fetch_status, file FROM media_files", values: [],
    });
    assert.equal(rows?.[0]?.fetch_status, "ok");
    assert.match(rows?.[0]?.file ?? "", /^[0-9a-f]{32}$/);
  });

  test("a photo turned in the editor arrives turned, still without its camera and location details", async () => {
    const s = session!;
    const before = imageMessages().length;
    await pick(s, "Photo or video", "wide.jpg", "image/jpeg", photoWithLocation("320x200"));
    await s.waitForText("320 × 200 pixels");
    await s.click(`${PHOTO_EDITOR}${button("Rotate")}`);
    await s.waitForText("200 × 320 pixels");
    await s.click(`${PHOTO_EDITOR}${button("Send")}`);
    const sent = await waitFor("the turned photo's message", async () => imageMessages()[before]);
    const upload = albums().uploads[String(sent.body.imageHash)];
    assert.equal(upload?.contentType, "image/jpeg");
    const received = Buffer.from(upload!.body!, "base64");
    assert.deepEqual(pictureSize(received), [200, 320]);
    const tags = exifTags(received);
    assert.doesNotMatch(tags, /GPS/);
    assert.doesNotMatch(tags, /TestCam/);
  });

  test("an animated GIF sent untouched arrives byte for byte with all its frames", async () => {
    const s = session!;
    const before = imageMessages().length;
    const gif = animatedGif();
    assert.equal(gifFrames(gif), 6);
    await pick(s, "Photo or video", "wave.gif", "image/gif", gif);
    await s.waitForText("96 × 72 pixels");
    await s.click(`${PHOTO_EDITOR}${button("Send")}`);
    const sent = await waitFor("the GIF's message", async () => imageMessages()[before]);
    const upload = albums().uploads[String(sent.body.imageHash)];
    assert.equal(upload?.contentType, "image/gif");
    const received = Buffer.from(upload!.body!, "base64");
    assert.ok(received.equals(gif), `the service received ${received.length} bytes of ${gif.length}`);
    assert.equal(gifFrames(received), 6);
  });

  test("the conversation's shared media lists the photo", async () => {
    const s = session!;
    await s.click(button("Shared media"));
    await s.click(`//button[@role='tab'][normalize-space(.)='Sent']`);
    await s.waitFor("//ul[@class='gallery-items']/li");
  });

  test("an album is created, a photo uploaded into it and shared with an expiry", async () => {
    const s = session!;
    // Expiring shares are an allowance of the account.
    albums().entitlements[MEMBER.profileId] = [
      { key: "albums.expiringShares", enabled: true }, { key: "albums.expiringShares.perDay", limit: 3, remaining: 3 },
    ];
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click("//a[normalize-space(.)='Shared Albums']");
    await s.type(field("New album name"), "Trip");
    await s.click(button("Create album"));
    await s.click("//a[.//span[normalize-space(.)='Trip']]");
    const beach = photoWithLocation();
    await pick(s, "Add photos or videos", "beach.jpg", "image/jpeg", beach);
    await s.click(`${PHOTO_EDITOR}${button("Upload")}`);
    const album = await waitFor("the album's item", async () => Object.values(albums().albums).find((a) => a.name === "Trip" && a.items.length === 1));
    // Untouched in the editor, the album gets the photo as it was picked.
    assert.equal(album.items[0].hash, sha256(beach));

    await s.type(field("Share with profile"), ALEX);
    await s.waitFor("//select[@aria-label='Expiry']/option[@value='ONE_HOUR']");
    await s.execute(`const select = document.querySelector("select[aria-label='Expiry']");
      const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
      set.call(select, 'ONE_HOUR'); select.dispatchEvent(new Event('change', { bubbles: true }));`);
    await s.click(button("Share"));
    await waitFor("the share", async () => albums().albums[String(album.id)].shares[ALEX]);
    assert.equal(albums().albums[String(album.id)].shares[ALEX].expiration, "ONE_HOUR");
    // The share lists the member by name, not by number.
    await s.waitFor(`//ul[@aria-labelledby='album-shares']/li[@data-profile-id='${ALEX}']/span[normalize-space(.)='Alex']`);
    // The item shows once the service has processed it.
    await s.waitFor("//ol[@aria-label='Album items']//img[@class='album-item']");
    const { accessToken } = lane.service.session(ALEX);
    const theirs = await call(`${lane.service.origin}/api/v1/albums/shared`, { caFile: lane.service.caFile, headers: { authorization: `Bearer ${accessToken}` } });
    const shared = JSON.parse(theirs.body!.toString("utf8")) as { items: { album: { name: string } }[] };
    assert.ok(shared.items.some((i) => i.album.name === "Trip"), "Alex sees the album among those shared with him");
    await s.screenshot(path.join(artifactsDir, "chat-media-album.png"));
  });

  test("a video over the chat limit is trimmed in the editor and uploaded stripped with progress", async () => {
    const s = session!;
    albums().entitlements[MEMBER.profileId] = [...(albums().entitlements[MEMBER.profileId] ?? []), { key: "chat.video.maxDurationMs", limit: 3_000 }];
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await s.waitForText("Send me a picture!");
    const before = Object.keys(albums().uploads).length;
    await pick(s, "Photo or video", "walk.mp4", "video/mp4", videoWithMetadata());
    await s.waitForText("3.0 s (max.)");
    await s.click(`${TRIM_EDITOR}${button("Send")}`, { until: TRIM_EDITOR_CLOSED });
    await s.waitFor("//li[contains(@class,'upload-tile')][@data-upload-kind='video']", 10_000);
    const video = await waitFor("the video message", async () => Object.values((control("GET chat/state") as { messages: Record<string, { type: string; body: Record<string, unknown> }> }).messages)
      .find((m) => m.type === "Video"), 60_000);
    assert.equal(Object.keys(albums().uploads).length, before + 1);
    const upload = Object.values(albums().uploads).find((u) => u.mediaId === video.body.mediaId);
    assert.ok(upload?.body, "the service kept the uploaded video");
    const sent = probeVideo(Buffer.from(upload.body, "base64"));
    assert.ok(Math.abs(sent.duration - 3) < 0.6, `the upload lasts ${sent.duration} s`);
    assert.doesNotMatch(sent.tags, /Secret|52\.52/);
    const query = lane.service.journal.entries({ method: "POST", path: "/api/v1/media/chat" }).map((e) => e.query).pop();
    assert.match(String(query), /durationMs=3000/);
    await s.screenshot(path.join(artifactsDir, "chat-media-video.png"));
  });

  test("a 100 MB video is trimmed from its middle, uploaded stripped with rising progress, and plays in the conversation through qvmedia", async () => {
    const s = session!;
    const folder = mkdtempSync(path.join(tmpdir(), "tovix-large-"));
    try {
      const file = largeVideoWithMetadata(folder);
      const size = statSync(file).size;
      assert.ok(size > 95_000_000 && size < 120 * 1024 * 1024, `the fixture has ${size} bytes`);
      const videos = () => Object.values((control("GET chat/state") as { messages: Record<string, { id: string; type: string; body: Record<string, unknown> }> }).messages)
        .filter((m) => m.type === "Video");
      const before = videos().length;
      const [program] = await lane.driver.programs();
      const resident = residentMemory(program);
      resetPeakMemory(program);
      // Every percent the video's tile shows, in order.
      await s.execute(`window.__tilePercents = [];
        new MutationObserver(() => {
          for (const bar of document.querySelectorAll("li.upload-tile[data-upload-kind='video'] progress")) {
            const value = Number(bar.getAttribute('value'));
            if (window.__tilePercents.at(-1) !== value) window.__tilePercents.push(value);
          }
        }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['value'] });`);

      const sinceSeq = lane.service.journal.mark();
      await s.pickFiles("//input[@type='file'][@aria-label='Photo or video']", [file]);
      await s.waitForText("3.0 s (max.)");
      await slide(s, "Start", 6_000);
      await slide(s, "End", 9_000);
      await s.waitForText("3.0 s (max.)");
      await s.click(`${TRIM_EDITOR}${button("Send")}`, { until: TRIM_EDITOR_CLOSED });
      const outcome = await waitFor("the second video message", async () => {
        const message = videos()[before];
        if (message) return { message };
        const failure = await s.execute<string | null>(FAILED_VIDEO_TILE);
        return failure === null ? undefined : { failure };
      }, 120_000).catch(async (error: Error) => { throw new Error(`${error.message}; ${await uploadState(s, lane, sinceSeq)}`); });
      assert.ok(outcome.message, `the upload failed: ${outcome.failure}; ${await uploadState(s, lane, sinceSeq)}`);
      const video = outcome.message;

      const upload = Object.values(albums().uploads).find((u) => u.mediaId === video.body.mediaId);
      assert.ok(upload?.body, "the service kept the uploaded video");
      assert.ok(upload.size < size / 4, `the service received ${upload.size} bytes`);
      const sent = probeVideo(Buffer.from(upload.body, "base64"));
      assert.ok(Math.abs(sent.duration - 3) < 0.6, `the upload lasts ${sent.duration} s`);
      assert.doesNotMatch(sent.tags, /Secret|52\.52/);
      const query = new URLSearchParams(lane.service.journal.entries({ method: "POST", path: "/api/v1/media/chat" }).map((e) => e.query).pop());
      assert.ok(Math.abs(Number(query.get("durationMs")) - 3_000) < 100, String(query));

      const percents = await s.execute<number[]>("return window.__tilePercents");
      assert.ok(percents.some((p) => p > 0 && p < 99), JSON.stringify(percents));
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b), "the tile's percent never went down");
      // The program holds a few staged chunks at a time, never the whole file
      // or its base64 text.
      const grown = peakMemory(program) - resident;
      assert.ok(grown < 64 * 1024 * 1024, `the program grew by ${grown} bytes for a ${size}-byte video`);

      // The message's own video element plays the sent video.
      // Once its local copy is made, the element's source stays put.
      const element = `//li[@data-message-id=${xpathText(video.id)}]//video[@class='message-media'][@data-local='true']`;
      await s.waitFor(element, 30_000);
      await playsInPage(s, element);
      await s.screenshot(path.join(artifactsDir, "chat-media-large-video.png"));
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("a voice message records from the synthetic microphone, goes out as audio and shows its length", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await s.waitForText("Send me a picture!");
    await s.click(button("Record voice"));
    await s.waitFor(button("Stop and send"));
    // Long enough that a header naming about a second would show wrong.
    await new Promise((resolve) => setTimeout(resolve, 4_000));
    await s.click(button("Stop and send"));
    const voice = await waitFor("the voice message", async () => Object.values((control("GET chat/state") as { messages: Record<string, { id: string; type: string; body: Record<string, unknown> }> }).messages)
      .find((m) => m.type === "Audio"), 30_000);
    const length = Number(voice.body.length);
    assert.ok(length >= 3_800 && length <= 6_000, `recorded ${length} ms`);
    assert.match(String(voice.body.contentType), /^audio\//);
    const upload = Object.values(albums().uploads).find((u) => u.mediaId === voice.body.mediaId);
    assert.ok((upload?.size ?? 0) > 0, "the recording reached the service");

    // What the member reads beside the play button, once the file's own duration is in.
    const player = "//li[@data-state='sent']//div[@role='group'][@aria-label='Voice message']";
    await s.waitFor(`${player}//audio[@class='message-media']`);
    const expected = `0:00 / 0:0${Math.round(length / 1000)}`;
    let last = {};
    await waitFor("the voice message's length", async () => {
      const now = await s.execute<{ text: string; ready: number; duration: number; error: number | null; src: string }>(
        `const group = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
         const audio = group.querySelector("audio");
         return { text: group.querySelector(".voice-time").textContent, ready: audio.readyState, duration: audio.duration, error: audio.error && audio.error.code, src: audio.currentSrc.slice(0, 40) };`, [player]);
      last = now;
      return now.ready >= 1 && now.text === expected ? now : undefined;
    }, 30_000).catch(async (error: Error) => {
      await s.screenshot(path.join(artifactsDir, "chat-media-voice.png"));
      throw new Error(`${error.message}: wanted ${expected}, ${JSON.stringify(last)}`);
    });
    await s.screenshot(path.join(artifactsDir, "chat-media-voice.png"));
  });

  test("a photo put in the drawer is sent from it with one tap", async () => {
    const s = session!;
    await s.click(button("Drawer"));
    await pick(s, "Add to drawer", "keep.jpg", "image/jpeg", photoWithLocation());
    const kept = await waitFor("the drawer item", async () => albums().drawer[MEMBER.profileId]?.[0]);
    await s.click(`//li[@data-media-id=${xpathText(kept.mediaId)}]//button[@aria-label='Send from drawer']`);
    await waitFor("the message from the drawer", async () => Object.values((control("GET chat/state") as { messages: Record<string, { type: string; body: Record<string, unknown> }> }).messages)
      .find((m) => m.type === "Image" && m.body.mediaId === kept.mediaId));
  });

  test("the drawer, its collections and the shared media show from their copies on this device while the media host is away", async () => {
    const s = session!;
    const drawerImages = "//section[@aria-label='Drawer']//li[@data-media-id]//img";
    const galleryImages = "//ul[@class='gallery-items']/li//img";
    // Every picture the xpath finds, once each has decoded from its copy here.
    const shownHere = (xpath: string, what: string) => waitFor(what, async () => {
      const shown = await s.execute<{ src: string; width: number }[]>(
        `const found = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
         return Array.from({ length: found.snapshotLength }, (_, i) => found.snapshotItem(i)).map((img) => ({ src: img.src, width: img.complete ? img.naturalWidth : 0 }));`, [xpath]);
      return shown.length > 0 && shown.every((i) => i.src.startsWith("qvmedia://localhost/l") && i.width > 0) ? shown : undefined;
    });
    // A picture in the drawer (under a numeric media id, as collections hold them) and one the
    // member sent in the conversation, both on the media host.
    const data = lane.service.control.state.data;
    const kept = { ...recordUpload(data, MEMBER.profileId, "image/jpeg", photoWithLocation("80x60")), mediaId: "880001" };
    albums().drawer[MEMBER.profileId] = [...(albums().drawer[MEMBER.profileId] ?? []), { mediaId: kept.mediaId, hash: kept.hash, contentType: "image/jpeg", processingReads: 0 }];
    const sent = recordUpload(data, MEMBER.profileId, "image/jpeg", photoWithLocation("90x60"));
    control("POST chat/deliver", {
      from: MEMBER.profileId, to: ALEX, type: "Image",
      body: { imageHash: sent.hash, mediaId: sent.mediaId, url: `${lane.service.origin}/media/uploads/${sent.hash}` },
    });
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await s.waitForText("Send me a picture!");
    await s.click(button("Drawer"));
    // The drawer's items are kept here once seen.
    await shownHere(drawerImages, "the drawer items' copies");
    await s.click(`//section[@aria-label='Drawer']//li[@data-media-id=${xpathText(kept.mediaId)}]//label[normalize-space(.)='Choose']/input`);
    await s.type(`//section[@aria-label='Drawer']${field("Collection name")}`, "Keepers");
    await s.click(button("Create collection"));
    await s.waitFor("//div[@aria-label='Collections']//button[@aria-pressed='true'][normalize-space(.)='Keepers']");
    assert.equal((await shownHere(drawerImages, "the collection's item")).length, 1);
    await s.click(button("Shared media"));
    await s.click(`//button[@role='tab'][normalize-space(.)='Sent']`);
    await shownHere(galleryImages, "the shared media's copies");

    albums().drawerGalleryMediaAway = true;
    try {
      await s.refresh();
      await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
      await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
      await s.waitForText("Send me a picture!");
      await s.click(button("Drawer"));
      await s.click("//div[@aria-label='Collections']//button[normalize-space(.)='Keepers']");
      const drawer = await shownHere(drawerImages, "the drawer from its copies");
      assert.equal(drawer.length, 1);
      await s.click(button("Shared media"));
      await s.click(`//button[@role='tab'][normalize-space(.)='Sent']`);
      const gallery = await shownHere(galleryImages, "the shared media from its copies");
      assert.ok(gallery.length >= 1, `${gallery.length} sent pictures in the shared media`);
      await s.screenshot(path.join(artifactsDir, "chat-media-drawer-gallery-kept.png"));
    } finally {
      albums().drawerGalleryMediaAway = false;
    }
  });

  test("a profile photo is sanitised, uploaded with its thumbnail square and set on the profile", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click("//a[normalize-space(.)='Profile Photos and Videos']");
    const mark = lane.service.journal.mark();
    await pick(s, "Add photos or videos", "me.jpg", "image/jpeg", photoWithLocation());
    const set = await waitFor("the profile's media order", async () =>
      lane.service.journal.entries({ sinceSeq: mark, method: "PUT", path: "/api/v1/me/profile/media" })[0]);
    const upload = lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/media/profile" })[0];
    // The centred square of the 64 x 48 photo: bottom, left, right, top.
    assert.equal(new URLSearchParams(upload.query).get("thumbnail"), "48,8,56,0");
    const hash = (albums().profileMedia[MEMBER.profileId] ?? []).at(-1)?.hash;
    assert.ok(hash && set.body.toString("utf8").includes(hash));
    // Profile photos are kept apart from other uploads.
    const kept = (lane.service.control.state.data.profileUploads as ProfileUpload[]).find((u) => u.hash === hash);
    assert.ok(kept, "the service kept the profile photo");
    assert.doesNotMatch(exifTags(Buffer.from(kept.bodyBase64, "base64")), /GPS/);
    await s.waitFor(`//li[@data-hash=${xpathText(hash)}]`);
  });

  test("the own album shows from its copy on this device while the service cannot answer", async () => {
    const s = session!;
    // The page records its own albums half a minute after their last edit.
    const selectRows = async () => (await s.invoke<{ album_name: string; file: string | null }[]>("plugin:sql|select", {
      db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, values: [],
      query: "SELECT a.album_name, m.file FROM own_albums a JOIN own_album_media m ON m.album_id = a.album_id",
    })).value ?? [];
    await waitFor("the album item's copy", async () => ((await selectRows()).some((r) => r.album_name === "Trip" && r.file) ? true : undefined), 60_000);
    lane.service.control.script("GET /api/v1/me/albums", { status: 503, body: { code: "unavailable", title: "Down for maintenance" } }, 50);
    try {
      // A new page run has no memory copy of the album list.
      await s.refresh();
      await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
      await s.click("//a[normalize-space(.)='Shared Albums']");
      await s.waitForText("Saved on this device. Changes need a connection.");
      await s.click("//a[.//span[normalize-space(.)='Trip']]");
      const item = "//ol[@aria-label='Album items']//img[@class='album-item']";
      await s.waitFor(item);
      const shown = await waitFor("the item's local copy", async () => {
        const image = await s.execute<{ src: string; width: number }>(
          `const img = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
           return { src: img.src, width: img.complete ? img.naturalWidth : 0 };`, [item]);
        return image.width > 0 ? image : undefined;
      });
      assert.match(shown.src, /^qvmedia:\/\/localhost\/l/);
      assert.equal(await s.execute<number>("return document.querySelectorAll('[aria-label=\"Manage album\"]').length"), 0);
      await s.screenshot(path.join(artifactsDir, "chat-media-album-saved.png"));
    } finally {
      lane.service.control.clearScripts();
    }
  });

  test("a verification selfie taken with the camera reaches the service with the member's consent", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click("//a[normalize-space(.)='Account']");
    await s.click("//a[normalize-space(.)='Photo verification']");
    await s.waitForText("Your photos aren't verified yet.");
    await s.click(button("Start"));
    await s.waitForText("Put one hand on your chin and look into the camera.");
    await s.click(button("Use the camera"));
    // The engine's mock camera: the button waits for its first picture.
    await s.click(button("Take selfie"));
    // The selfie's preview moves the consent box down once it has loaded.
    await waitFor("the selfie's preview", async () =>
      (await s.execute<boolean>("const img = document.querySelector('img.verification-selfie'); return !!img && img.complete && img.naturalWidth > 0")) || undefined);
    await s.click("//label[contains(., 'compares this selfie')]/input[@type='checkbox']");
    await s.click(button("Send selfie"));
    await s.waitForText("Your selfie is being checked.", 30_000);

    const [hash] = albums().verifications[MEMBER.profileId] ?? [];
    assert.ok(hash, "the service kept the selfie");
    const sent = lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/me/verification" });
    assert.equal(sent.length, 1);
    assert.equal(new URLSearchParams(sent[0].query).get("consent"), "true");
    const selfie = albums().uploads[hash];
    assert.equal(selfie.contentType, "image/jpeg");
    const [width, height] = pictureSize(Buffer.from(selfie.body!, "base64"));
    assert.ok(width > 0 && height > 0, `the selfie is a ${width} x ${height} picture`);
    await s.screenshot(path.join(artifactsDir, "chat-media-selfie.png"));
  });

  test("an item opened in an album someone shared is marked seen at the service once, and shows as seen", async () => {
    const s = session!;
    const theirs = createAlbum(albums(), ALEX, "Alex's weekend");
    const { hash } = recordUpload(lane.service.control.state.data, ALEX, "image/jpeg", photoWithLocation());
    const item = addItem(albums(), theirs, hash, "image/jpeg");
    item.processingReads = 0;
    theirs.shares[MEMBER.profileId] = { expiration: "INDEFINITE", sharedAt: Date.now() };
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click("//a[normalize-space(.)='Shared Albums']");
    await s.click(`//a[@href='/chat/albums/${theirs.id}']`);
    const entry = `//li[@data-item-id='${item.id}']`;
    await s.waitFor(`${entry}//img[@class='album-item']`);
    assert.equal(await s.find(`${entry}[@data-seen='true']`), undefined, "nothing is seen before it is opened");
    await s.click(`${entry}//button[@aria-label='Open']`);
    await s.waitFor(`${entry}[@data-seen='true']`);
    await s.click(`${entry}//button[@aria-label='Open']`);
    await waitFor("the item's view", async () => theirs.itemViews[MEMBER.profileId]);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(theirs.itemViews[MEMBER.profileId], [item.id]);
    assert.ok(lane.service.journal.entries({ method: "POST", path: `/api/v1/albums/${theirs.id}/views` }).length > 0, "opening the album counts as its view");
  });

  test("without the profile-videos, profile-verification and profile-insights switches settings take photos only and offer neither verification nor insights", async () => {
    const s = session!;
    await withoutSwitches(lane, s, async () => {
      await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
      await s.waitFor("//a[normalize-space(.)='Account']");
      // The switches saved at the last start show first; the service's answer then takes insights away.
      await waitFor("settings without Insights", async () => ((await s.find("//a[normalize-space(.)='Insights']")) ? undefined : true));
      await s.click("//a[normalize-space(.)='Profile Photos and Videos']");
      const add = "//label[normalize-space(.)='Add photos']/input[@type='file']";
      await s.waitFor(add);
      assert.equal(await s.execute<string>("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.accept", [add]), "image/*");
      await s.screenshot(path.join(artifactsDir, "chat-media-photos-only.png"));

      await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
      await s.click("//a[normalize-space(.)='Account']");
      await s.waitFor("//*[@data-testid='account-email'][normalize-space(.)!='']");
      assert.equal(await s.find("//a[normalize-space(.)='Photo verification']"), undefined);
    });
  });

  test("after a restart of the program with the media host down, the photo and the video come from their local copies", async () => {
    const messages = Object.values((control("GET chat/state") as { messages: Record<string, { id: string; type: string; senderId: string; body: Record<string, unknown> }> }).messages);
    const photo = messages.find((m) => m.type === "Image" && m.senderId === MEMBER.profileId)!;
    const video = messages.filter((m) => m.type === "Video").at(-1)!;
    await session?.close();
    session = undefined;
    await waitFor("the program to exit", async () => ((await lane.driver.programs()).length === 0 ? true : undefined));
    const hostPaths = [photo, video].map((m) => new URL(String(m.body.url)).pathname);
    for (const hostPath of hostPaths) lane.service.control.script(`GET ${hostPath}`, { status: 503, body: "down" }, 100);
    const mark = lane.service.journal.mark();
    session = await startPastSetUp(lane);
    const s = session;
    await s.waitFor(MAIN_NAV);
    // The page opens the member's database as it starts; until then the
    // screens may still move.
    await waitFor("the page's database", async () => (await s.invoke("plugin:sql|select", {
      db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, query: "SELECT count(*) AS n FROM media_files", values: [],
    })).value);
    await waitFor("the conversation", async () => {
      await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
      await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
      return s.waitForText("Send me a picture!", 5_000).catch(() => undefined);
    });
    const image = `//li[@data-message-id=${xpathText(photo.id)}]//img[@class='message-media'][@data-local='true']`;
    await s.waitFor(image);
    // The photo is the large one sent first: it may take a moment to decode.
    const shown = await waitFor("the local copy to decode", async () => {
      const now = await s.execute<{ src: string; width: number }>(
        `const img = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
         return { src: img.src, width: img.complete ? img.naturalWidth : 0 };`, [image]);
      return now.width > 0 ? now : undefined;
    });
    assert.match(shown.src, /^qvmedia:\/\/localhost\/l/);
    const src = await playsInPage(s, `//li[@data-message-id=${xpathText(video.id)}]//video[@class='message-media'][@data-local='true']`);
    assert.match(src, /^qvmedia:\/\/localhost\/m/);
    const fetched = hostPaths.flatMap((hostPath) => lane.service.journal.entries({ sinceSeq: mark, path: hostPath }));
    assert.deepEqual(fetched.filter((e) => e.status === 200), [], "nothing came from the media host");
  });
});
