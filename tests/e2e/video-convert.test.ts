// Converting videos in the real engine: a WebM or MKV picked in a conversation is
// re-encoded by the page with WebCodecs (H.264 and AAC through GStreamer),
// the program writes the MP4 from the page's chunks, and the service
// receives a file ffprobe reads with the expected streams and length. A
// conversion can be cancelled from its tile.
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { chatControl } from "../fake-service/routes/chat.ts";
import type { AlbumsData } from "../fake-service/routes/albums-data.ts";
import { matroskaVideo, pick, probeVideo } from "./media-files.js";
import { MAIN_NAV, button, endLane, needsProgram, signedInSession, startLane, waitFor, xpathText, type Lane, type Session } from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const ALEX = "9007199254740993101";
const CONVERSATION = `${MEMBER.profileId}:${ALEX}`;

// The engine must encode H.264 for converting; the reason says exactly what it lacks otherwise.
async function h264Missing(s: Session): Promise<string | null> {
  const support = await s.executeAsync<{ ok: boolean; answers?: string }>(
    `Promise.all(['avc1.42E01F', 'avc1.42001F', 'avc1.4D401F'].map((codec) => typeof VideoEncoder === 'function'
       ? VideoEncoder.isConfigSupported({ codec, width: 320, height: 240, bitrate: 6000000, framerate: 30, avc: { format: 'avc' } }).then((a) => a.supported, String)
       : 'no VideoEncoder'))
     .then((answers) => done(answers.includes(true) ? { ok: true } : { ok: false, answers: JSON.stringify(answers) }), (e) => done({ ok: false, answers: String(e) }));`,
  );
  return support.ok ? null : `the engine encodes no H.264 here: ${support.answers}`;
}

describe("videos converted in the page", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  let missing: string | null = null;
  const albums = () => lane.service.control.state.data.albums as AlbumsData;
  const videos = () => Object.values((chatControl(lane.service.control.state, lane.service.ws, "GET chat/state", {}) as {
    messages: Record<string, { type: string; body: Record<string, unknown> }>;
  }).messages).filter((m) => m.type === "Video");
  const stagedFiles = () => {
    const folder = path.join(lane.home.root, "cache", "com.tovix", "staged-media");
    return existsSync(folder) ? readdirSync(folder) : [];
  };

  before(async () => {
    lane = await startLane("video-convert");
    lane.service.control.seed({
      profiles: { own: {}, cards: { [MEMBER.profileId]: { displayName: "Pat" }, [ALEX]: { displayName: "Alex" } } },
    });
    chatControl(lane.service.control.state, lane.service.ws, "POST chat/conversation", {
      members: [MEMBER.profileId, ALEX], messages: [{ from: ALEX, text: "Show me the dance!", sentAt: Date.now() - 60_000 }],
    });
    session = await signedInSession(lane, MEMBER);
    missing = await h264Missing(session);
    await session.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await session.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await session.waitForText("Show me the dance!");
  });

  after(() => endLane(lane, session, "video-convert"));

  for (const [kind, type] of [["webm", "video/webm"], ["mkv", "video/x-matroska"]] as const) {
    test(`a ${kind} video is converted to MP4 and reaches the service playable, with its sound`, async (t) => {
      if (missing) return t.skip(missing);
      const s = session!;
      const sentBefore = videos().length;
      await pick(s, "Photo or video", `dance.${kind}`, type, matroskaVideo(2, kind));
      await s.waitFor("//li[contains(@class,'upload-tile')][@data-upload-kind='video']", 10_000);
      const video = await waitFor("the converted video message", async () => videos()[sentBefore], 120_000);
      const upload = Object.values(albums().uploads).find((u) => u.mediaId === video.body.mediaId);
      assert.ok(upload?.body, "the service kept the uploaded video");
      const sent = probeVideo(Buffer.from(upload.body, "base64"));
      assert.match(sent.formatName, /mp4/);
      const picture = sent.streams.find((stream) => stream.codec_type === "video");
      assert.equal(picture?.codec_name, "h264");
      assert.deepEqual([picture?.width, picture?.height], [320, 240]);
      // Every frame decodes: 2 s at 25 frames a second.
      assert.equal(picture?.nb_read_frames, "50");
      assert.ok(Math.abs(sent.duration - 2) < 0.3, `the upload lasts ${sent.duration} s`);
      assert.equal(sent.streams.find((stream) => stream.codec_type === "audio")?.codec_name, "aac", JSON.stringify(sent.streams));
      await waitFor("the staged files to be released", async () => (stagedFiles().length === 0 ? true : undefined));
    });
  }

  test("a video being converted can be cancelled: nothing is sent and its staged files go", async (t) => {
    if (missing) return t.skip(missing);
    const s = session!;
    const mark = lane.service.journal.mark();
    const sentBefore = videos().length;
    await pick(s, "Photo or video", "long.webm", "video/webm", matroskaVideo(40));
    const tile = "//li[contains(@class,'upload-tile')][.//span[normalize-space(.)='long.webm']]";
    await s.click(`${tile}${button("Cancel")}`);
    await waitFor("the tile to go", async () => ((await s.execute<number>(
      "return document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength", [tile])) === 0 ? true : undefined));
    await waitFor("the staged files to be discarded", async () => (stagedFiles().length === 0 ? true : undefined), 30_000);
    assert.deepEqual(lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/media/chat" }), []);
    assert.equal(videos().length, sentBefore);
  });
});
