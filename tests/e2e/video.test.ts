// Videos in the real engine: the page's <video> plays qvmedia URIs through
// the web-process extension, which reads them from the program over socket
// pairs; the program streams them from the media host. Clips are made with
// ffmpeg when the test runs, larger than the program keeps in memory, so a
// seek reaches the host as a ranged request.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, linkSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { headerValue } from "../fake-service/index.ts";
import { artifactsDir, needsProgram, programPath, startLane, stopLane, waitFor, startProgram, type Lane, type Session } from "./harness.js";

const extensionPath = path.join(path.dirname(programPath), "webkit-extensions", "libqvmedia.so");
const needsExtension = needsProgram.skip ? needsProgram : { skip: !existsSync(extensionPath) && `no extension at ${extensionPath}` };

// About 20 MiB each: above the 16 MiB the program keeps whole in memory.
function makeClips(folder: string): { mp4: Buffer; webm: Buffer } {
  const picture = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=8"];
  // Noise keeps the encoders from making the clips small.
  const noise = ["-vf", "noise=alls=80:allf=t"];
  const ffmpeg = (args: string[]) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args], { stdio: ["ignore", "ignore", "pipe"] });
  const mp4 = path.join(folder, "clip.mp4");
  const webm = path.join(folder, "clip.webm");
  // What members send: H.264 with AAC sound.
  ffmpeg([...picture, "-f", "lavfi", "-i", "sine=frequency=440:duration=8", ...noise, "-c:v", "libx264", "-preset", "ultrafast",
    "-pix_fmt", "yuv420p", "-qp", "10", "-g", "30", "-c:a", "aac", "-movflags", "+faststart", mp4]);
  ffmpeg([...picture, ...noise, "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-qmin", "2", "-qmax", "2", "-b:v", "50M",
    "-g", "30", "-threads", "2", "-an", webm]);
  return { mp4: readFileSync(mp4), webm: readFileSync(webm) };
}

const mediaUri = (url: string) => `qvmedia://localhost/v${Buffer.from(url).toString("base64url")}`;

interface Playback {
  time: number;
  duration: number;
  error: number | null;
  events: string[];
}

async function startVideo(session: Session, src: string): Promise<void> {
  await session.execute(
    `document.getElementById('clip')?.remove();
     const video = document.createElement('video');
     video.id = 'clip';
     video.muted = true;
     video.preload = 'auto';
     window.__clipEvents = [];
     for (const name of ['playing', 'seeked', 'error']) video.addEventListener(name, () => window.__clipEvents.push(name));
     video.src = arguments[0];
     document.body.appendChild(video);
     video.play().catch((e) => window.__clipEvents.push('play failed: ' + e));`,
    [src],
  );
}

function playback(session: Session): Promise<Playback> {
  return session.execute<Playback>(
    `const video = document.getElementById('clip');
     return { time: video.currentTime, duration: video.duration, error: video.error && video.error.code, events: window.__clipEvents };`,
  );
}

async function playsPast(session: Session, what: string, seconds: number): Promise<Playback> {
  return waitFor(what, async () => {
    const state = await playback(session);
    assert.equal(state.error, null, JSON.stringify(state));
    return state.time > seconds ? state : undefined;
  }, 60_000);
}

describe("videos through the web-process extension", needsExtension, () => {
  let lane: Lane;
  let session: Session | undefined;
  let clips: { mp4: Buffer; webm: Buffer };
  const folder = mkdtempSync(path.join(tmpdir(), "tovix-video-"));
  const driverLog = () => readFileSync(path.join(artifactsDir, "video-driver.log"), "utf8");

  before(async () => {
    clips = makeClips(folder);
    lane = await startLane("video");
    lane.service.control.addMediaFile("clip.mp4", clips.mp4);
    lane.service.control.addMediaFile("clip.webm", clips.webm);
    session = await startProgram(lane);
  });

  after(async () => {
    await stopLane(lane, session);
    rmSync(folder, { recursive: true, force: true });
  });

  for (const name of ["clip.mp4", "clip.webm"]) {
    test(`${name} plays, seeks to the middle and plays on`, async () => {
      const pathname = `/media/file/${name}`;
      const mark = lane.service.journal.mark();
      await startVideo(session!, mediaUri(`${lane.service.origin}${pathname}`));
      await playsPast(session!, `${name} to play past 1 s`, 1);

      const middle = await session!.execute<number>(
        "const video = document.getElementById('clip'); video.currentTime = video.duration / 2; return video.duration / 2;",
      );
      await waitFor(`${name} to finish seeking`, async () => ((await playback(session!)).events.includes("seeked") ? true : undefined), 60_000);
      const state = await playsPast(session!, `${name} to play on past the middle`, middle + 0.5);
      assert.ok(state.duration > 7 && state.duration < 9, JSON.stringify(state));
      assert.ok(state.events.includes("playing"), JSON.stringify(state));

      const gets = lane.service.journal.entries({ path: pathname, sinceSeq: mark }).filter((entry) => entry.method === "GET");
      assert.ok(gets.length > 0, "the host saw no request");
      assert.equal(headerValue(gets[0], "range"), undefined);
      const seekOffsets = gets.map((entry) => /^bytes=(\d+)-$/.exec(headerValue(entry, "range") ?? "")?.[1]).filter(Boolean).map(Number);
      assert.ok(seekOffsets.some((offset) => offset > 0), JSON.stringify(gets.map((entry) => headerValue(entry, "range"))));
      await session!.execute("document.getElementById('clip').remove();");
    });
  }

  test("the page's WebCodecs see H.264 and VP8, and the web process is still alive", async () => {
    const support = await session!.executeAsync<unknown>(
      `Promise.all([
         VideoEncoder.isConfigSupported({ codec: 'avc1.42001f', width: 320, height: 240, bitrate: 1000000, framerate: 30 }),
         VideoDecoder.isConfigSupported({ codec: 'vp8' }),
       ]).then((answers) => done(answers.map((answer) => answer.supported)), (error) => done(String(error)));`,
    );
    assert.deepEqual(support, [true, true]);
    assert.equal(await session!.execute("return 1 + 1"), 2);
    const log = driverLog();
    assert.ok(!log.includes("[media] stream failed for"), log);
    assert.ok(!log.includes("[media] cannot serve the video element: "), log);
    assert.ok(!log.includes("[media] no video extension in "), log);
  });

  // Nothing but the extension's element opens qvmedia: in the web process's
  // media pipeline, so without it the engine refuses the URI.
  test("without the extension beside it the program says videos are buffered, and the engine refuses them", async () => {
    await session?.close();
    session = undefined;
    await waitFor("the program to exit", async () => ((await lane.driver.programs()).length === 0 ? true : undefined));
    // A hard link: the program finds its resources beside its own path.
    const alone = mkdtempSync(path.join(path.dirname(programPath), "video-alone-"));
    try {
      linkSync(programPath, path.join(alone, path.basename(programPath)));
      session = await startProgram(lane, { binary: path.join(alone, path.basename(programPath)), args: [] });
      await waitFor("the buffered-video line", async () =>
        driverLog().includes(`[media] no video extension in ${path.join(alone, "webkit-extensions")}, video is buffered`) ? true : undefined);
      await startVideo(session!, mediaUri(`${lane.service.origin}/media/file/clip.webm`));
      const refused = await waitFor("the video to fail", async () => {
        const state = await playback(session!);
        return state.error === null ? undefined : state;
      }, 30_000);
      // MEDIA_ERR_SRC_NOT_SUPPORTED
      assert.equal(refused.error, 4, JSON.stringify(refused));
    } finally {
      await session?.close().catch(() => undefined);
      session = undefined;
      rmSync(alone, { recursive: true, force: true });
    }
  });
});
