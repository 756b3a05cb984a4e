import { encode } from "@msgpack/msgpack";
import { describe, expect, it } from "vitest";
import { Channel } from "../bridge";
import { MiB } from "../lib/media/constants";
import { UploadCancelled, VideoNotSendableError } from "../lib/media/mediaErrors";
import { rememberEdit } from "../lib/media/videoEdits";
import { logger } from "../state/logger";
import { fakeCodecs, windowAnswer } from "../testing/fakeCodecs";
import { recordedNative as native } from "../testing/recordedNative";
import { createMediaPrep, renamedFor } from "./mediaPrep";

// An MP4 of ftyp, mdat and moov, with `mdat` bytes following a pattern.
function mp4(mdatBytes: number): File {
  const box = (type: string, size: number) => {
    const b = new Uint8Array(size);
    new DataView(b.buffer).setUint32(0, size);
    for (let i = 0; i < 4; i++) b[4 + i] = type.charCodeAt(i);
    return b;
  };
  const mdat = box("mdat", 8 + mdatBytes);
  for (let i = 8; i < mdat.length; i++) mdat[i] = i & 0xff;
  return new File([box("ftyp", 24), mdat, box("moov", 100)] as BlobPart[], "clip.mov", { type: "video/mp4" });
}

describe("sanitizePhoto", () => {
  it("sends the bytes raw and wraps the answer into a renamed file", async () => {
    const side = native({ sanitize_upload_media: () => encode({ body: new Uint8Array([0xff, 0xd8, 0xff]), contentType: "image/jpeg" }) });
    const clean = await createMediaPrep(side.callMethod).sanitizePhoto(new File([new Uint8Array([1, 2, 3, 4])], "IMG_1.heic.png"));
    expect(side.calls[0].args).toEqual(new Uint8Array([1, 2, 3, 4]));
    expect(clean.name).toBe("IMG_1.heic.jpg");
    expect(clean.type).toBe("image/jpeg");
    expect(new Uint8Array(await clean.arrayBuffer())).toEqual(new Uint8Array([0xff, 0xd8, 0xff]));
  });

  it.each([
    ["a media code", { kind: "Media", message: "unreadable" }, "This photo can't be read. It may be damaged or in an unsupported format."],
    ["a HEIC photo the page cannot decode either", { kind: "Media", message: "heic_unsupported" }, "HEIC photos aren't supported on this device. Please convert it to JPEG first."],
    ["an old program", "Command sanitize_upload_media not found", "This app installation is too old to upload photos and videos. Please install the latest version."],
    ["a moderation refusal", { kind: "MediaRejected", message: { status: 422, reason: "media_rejected", detail: null } }, "This file was rejected by Tovix's moderation and can't be sent."],
    ["anything else", { kind: "Io", message: "disk full" }, "Failed to upload media: disk full"],
  ])("says %s in words", async (_name, error, text) => {
    const side = native({ sanitize_upload_media: () => { throw error; } });
    await expect(createMediaPrep(side.callMethod).sanitizePhoto(new File(["x"], "a.png"))).rejects.toThrow(text);
  });

  it("refuses a photo over 64 MiB without sending it", async () => {
    const side = native({ sanitize_upload_media: () => encode({ body: new Uint8Array(1), contentType: "image/jpeg" }) });
    const huge = new File([new Uint8Array(64 * MiB + 1)], "big.jpg", { type: "image/jpeg" });
    await expect(createMediaPrep(side.callMethod).sanitizePhoto(huge)).rejects.toThrow("This photo is too large to upload (max. 64 MB).");
    expect(side.calls).toEqual([]);
  });

  it.each([["a.png", "image/jpeg", "a.jpg"], [".png", "image/jpeg", "upload.jpg"], ["v.mov", "video/mp4", "v.mp4"], ["x.gif", "image/gif", "x.gif"]])(
    "renames %s for %s", (name, type, expected) => expect(renamedFor(name, type)).toBe(expected));
});

describe("staging", () => {
  it("stages a file in 4 MiB chunks, in order", async () => {
    const side = native({});
    const pattern = new Uint8Array(9 * MiB);
    for (let i = 0; i < pattern.length; i++) pattern[i] = i % 251;
    const file = new File([pattern], "big.bin");
    const fractions: number[] = [];
    const id = await createMediaPrep(side.callMethod).stageFile(file, null, (f) => fractions.push(f));
    expect(side.names()).toEqual(["stage_media", "append_staged_media", "append_staged_media", "append_staged_media"]);
    const stagedBytes = side.staged.get(id)!;
    expect(stagedBytes.length).toBe(pattern.length);
    expect(Buffer.compare(stagedBytes, pattern)).toBe(0);
    expect(fractions.at(-1)).toBe(1);
    // 9 MiB through the bridge's base64 encoding: seconds alone, more beside
    // the other page suites on a loaded machine.
  }, 120_000);

  it("falls back to whole-file staging after discarding when write_staged_media is missing", async () => {
    const side = native({ write_staged_media: () => { throw "Command write_staged_media not found"; } });
    const file = new File([new Uint8Array(1000).fill(7)], "v.mp4");
    const id = await createMediaPrep(side.callMethod).stageFile(file, [[0, 100]]);
    expect(side.names()).toEqual(["stage_media", "resize_staged_media", "write_staged_media", "discard_staged_media", "stage_media", "append_staged_media"]);
    expect(side.staged.get(id)?.length).toBe(1000);
  });

  it("reports any other staging failure after discarding", async () => {
    const side = native({ append_staged_media: () => { throw { kind: "Media", message: "disk full" }; } });
    await expect(createMediaPrep(side.callMethod).stageFile(new File(["abc"], "v.mp4"), null)).rejects.toEqual({ kind: "Media", message: "disk full" });
    expect(side.names().at(-1)).toBe("discard_staged_media");
  });
});

describe("uploadProfileVideo", () => {
  const hash = "ab".repeat(32);

  it("without staging, sends the cleaned video whole through the generic request", async () => {
    const side = native({
      stage_media: () => { throw "Command stage_media not found"; },
      sanitize_upload_media: () => encode({ body: new Uint8Array([9, 9, 9]), contentType: "video/mp4" }),
    });
    const sent: { body: Uint8Array; contentType: string }[] = [];
    const seen: number[] = [];
    const prep = createMediaPrep(side.callMethod, undefined, undefined, {
      profileVideo: async (body, contentType, onFraction) => {
        sent.push({ body, contentType });
        onFraction(0.5);
        onFraction(1);
        return { hash };
      },
    });
    const file = new File([new Uint8Array([1, 2, 3, 4])], "me.mov", { type: "video/quicktime" });
    expect(await prep.uploadProfileVideo({ file, onProgress: (p) => seen.push(p.percent) })).toEqual({ hash });
    expect(side.names()).toEqual(["stage_media", "sanitize_upload_media"]);
    expect(side.calls[1].args).toEqual(new Uint8Array([1, 2, 3, 4]));
    expect(sent).toEqual([{ body: new Uint8Array([9, 9, 9]), contentType: "video/mp4" }]);
    expect(seen).toEqual([48, 95]);
  });

  it.each([
    ["the generic request fails", { kind: "Http", message: "offline" }, "Failed to upload profile video: offline"],
    ["the service refuses the body", { kind: "Media", message: "video_unstrippable" }, "This video's metadata can't be removed safely, so it wasn't uploaded."],
  ])("without staging, says in words when %s", async (_name, error, text) => {
    const side = native({
      stage_media: () => { throw "Command stage_media not found"; },
      sanitize_upload_media: () => encode({ body: new Uint8Array([9]), contentType: "video/mp4" }),
    });
    const prep = createMediaPrep(side.callMethod, undefined, undefined, { profileVideo: async () => { throw error; } });
    await expect(prep.uploadProfileVideo({ file: new File(["x"], "me.mp4", { type: "video/mp4" }) })).rejects.toThrow(text);
  });

  it("with staging, stages the whole file and uploads it natively", async () => {
    const side = native({ upload_staged_profile_video: () => ({ mediaHash: hash }) });
    const prep = createMediaPrep(side.callMethod, undefined, undefined, { profileVideo: async () => { throw new Error("not this way"); } });
    expect(await prep.uploadProfileVideo({ file: new File(["abc"], "me.mp4", { type: "video/mp4" }) })).toEqual({ hash });
    expect(side.names()).toEqual(["stage_media", "append_staged_media", "upload_staged_profile_video"]);
    expect(side.calls[2].args).toMatchObject({ edit: null, maxBodySize: null });
  });
});

describe("uploadChatVideo", () => {
  const probe = (durationMs: number, extra: Record<string, unknown> = {}) => () => ({ durationMs, keyframesMs: [0], width: 640, height: 360, ...extra });

  it("stages the whole file, uploads it with no edit and shows monotone progress", async () => {
    const side = native({
      video_trim_points: probe(3000),
      upload_staged_chat_video: ({ onProgress }) => {
        const channel = onProgress as Channel<unknown>;
        channel.deliver({ phase: "uploading", sent: 0, total: 10 });
        channel.deliver({ phase: "uploading", sent: 10, total: 10 });
        return { mediaId: "m1", url: "https://media/x", hash: "ab" };
      },
    });
    const seen: number[] = [];
    const file = mp4(5000);
    const sent = await createMediaPrep(side.callMethod).uploadChatVideo({ file, looping: false, lengthMs: 3000, limitMs: 60_000, onProgress: (p) => seen.push(p.percent) });
    expect(sent.mediaId).toBe("m1");
    expect(side.names()).toEqual(["video_trim_points", "stage_media", "append_staged_media", "upload_staged_chat_video"]);
    expect(side.calls.find((c) => c.cmd === "upload_staged_chat_video")!.args).toMatchObject({ edit: null, looping: false, lengthMs: 3000, takenInApp: false });
    // The moov alone went to probing.
    expect((side.calls[0].args as Uint8Array).length).toBe(100);
    expect(seen).toEqual([...seen].sort((a, b) => a - b));
    expect(seen.at(-1)).toBe(99);
  });

  it("stages only the needed ranges of a trimmed MP4 and sends the cut", async () => {
    const side = native({
      video_trim_points: probe(90_000),
      video_needed_ranges: () => [[40, 1040]],
      upload_staged_chat_video: () => ({ mediaId: "m2", url: "u" }),
    });
    const file = mp4(50_000);
    await createMediaPrep(side.callMethod).uploadChatVideo({ file, looping: false, lengthMs: 90_000, limitMs: 60_000 });
    expect(side.calls.find((c) => c.cmd === "video_needed_ranges")!.args).toMatchObject({ fileSize: file.size, startMs: 0, maxMs: 60_000 });
    const writes = side.calls.filter((c) => c.cmd === "write_staged_media").map((c) => c.args.offset);
    // ftyp and the ranges merge into one write; moov is its own.
    expect(writes).toEqual([0, 24 + 8 + 50_000]);
    expect(side.calls.find((c) => c.cmd === "upload_staged_chat_video")!.args.edit).toEqual({ startMs: 0, maxMs: 60_000, reencoded: null });
  });

  it("refuses an estimate over 120 MiB before anything is staged", async () => {
    const side = native({ video_trim_points: probe(10_000, { keyframesMs: [0], bytesBySecond: [0, 130 * MiB] }) });
    await expect(createMediaPrep(side.callMethod).uploadChatVideo({ file: mp4(100), looping: false, lengthMs: null, limitMs: 5_000 }))
      .rejects.toMatchObject({ status: 413, message: "Attachment is too large. Limit is 120MB." });
    expect(side.names()).toEqual(["video_trim_points"]);
  });

  it("refuses a Matroska video that needs converting before any staging", async () => {
    const side = native({ video_trim_points: probe(3000, { compatible: false, container: "matroska" }) });
    const file = new File([new Uint8Array([0x1a, 0x45, 0xdf, 0xa3, 0, 0, 0, 0])], "v.webm");
    const failure = createMediaPrep(side.callMethod).uploadChatVideo({ file, looping: false, lengthMs: null });
    await expect(failure).rejects.toBeInstanceOf(VideoNotSendableError);
    await expect(failure).rejects.toThrow("This device can't convert this video (MKV/WebM) to MP4, so it can't be sent. Convert it to MP4 first.");
    expect((side.calls[0].args as Uint8Array).length).toBe(8);
    expect(side.names()).toEqual(["video_trim_points"]);
  });

  it.each([
    ["the edit chosen in the trim editor", { startMs: 20_000, maxMs: 30_000, trim: true, transcode: false, matroska: false, width: 640, height: 360 }, { startMs: 20_000, maxMs: 30_000, reencoded: null }],
    ["the plan computed from the limit", null, { startMs: 0, maxMs: 60_000, reencoded: null }],
  ])("sends %s when the caller names no plan", async (_name, chosen, edit) => {
    const side = native({ video_trim_points: probe(90_000), upload_staged_chat_video: () => ({ mediaId: "m3", url: "u" }) });
    const file = mp4(1000);
    rememberEdit(file, chosen);
    await createMediaPrep(side.callMethod).uploadChatVideo({ file, looping: false, lengthMs: 90_000, limitMs: 60_000 });
    expect(side.calls.find((c) => c.cmd === "upload_staged_chat_video")!.args.edit).toEqual(edit);
  });

  it("probes a file once for the whole page", async () => {
    const side = native({ video_trim_points: probe(4000) });
    const file = mp4(10);
    const [a, b] = await Promise.all([createMediaPrep(side.callMethod).probeVideo(file), createMediaPrep(side.callMethod).probeVideo(file)]);
    expect(a).toBe(b);
    expect(side.names()).toEqual(["video_trim_points"]);
    expect(await globalThis.__tovixVideoEdit?.points.get(file)).toBe(a);
  });

  it("discards the staged file when the upload fails and says why", async () => {
    const side = native({ video_trim_points: probe(3000), upload_staged_chat_video: () => { throw { kind: "Media", message: "video_too_long" }; } });
    await expect(createMediaPrep(side.callMethod).uploadChatVideo({ file: mp4(10), looping: false, lengthMs: null }))
      .rejects.toThrow("This video is too long for chat. Share it through an album instead.");
    expect(side.names().at(-1)).toBe("discard_staged_media");
  });
});

describe("converting in the page", () => {
  const webm = () => new File([new Uint8Array([0x1a, 0x45, 0xdf, 0xa3, 1, 2, 3, 4])], "dance.webm", { type: "video/webm" });
  const frames = Array.from({ length: 60 }, (_, i) => Math.round((i * 1_000_000) / 30));
  const windows = ({ from }: { from: number }) => encode(windowAnswer(frames, from, 30));
  const uploaded = { mediaId: "m9", url: "u" };
  const matroskaProbe = () => ({ durationMs: 2000, keyframesMs: [0], width: 320, height: 240, compatible: false, container: "matroska" });
  // An MP4 the native side cannot send as it is, whose kept part it estimates at 110 MiB.
  const largeMp4Probe = () => ({ durationMs: 60_000, keyframesMs: [0], width: 320, height: 240, compatible: false, bytesBySecond: [0, 110 * MiB] });

  it("converts a Matroska video and sends the chunk records with the edit", async () => {
    const side = native({ video_trim_points: matroskaProbe, video_decode_window: windows, upload_staged_chat_video: () => uploaded });
    const { codecs } = fakeCodecs();
    const seen: { phase: string; percent: number }[] = [];
    await createMediaPrep(side.callMethod, undefined, () => codecs).uploadChatVideo({ file: webm(), looping: false, lengthMs: 2000, onProgress: (p) => seen.push(p) });

    expect(side.names().slice(0, 4)).toEqual(["video_trim_points", "stage_media", "append_staged_media", "video_decode_window"]);
    const edit = side.calls.find((c) => c.cmd === "upload_staged_chat_video")!.args.edit;
    expect(edit).toMatchObject({ startMs: 0, maxMs: 2000, reencoded: { stagedId: "s2", width: 320, height: 240, audio: null } });
    expect(edit.reencoded.chunks).toHaveLength(60);
    expect(side.staged.get("s2")?.length).toBe(60 * 100);
    // The bands of a page conversion: staging up to 8 %, converting up to 55 %.
    expect(seen.filter((p) => p.phase === "preparing").at(-1)?.percent).toBe(8);
    expect(seen.filter((p) => p.phase === "converting").map((p) => p.percent)).toEqual([8 + 47 * 0.5, 55]);
    expect(seen.map((p) => p.percent)).toEqual([...seen.map((p) => p.percent)].sort((a, b) => a - b));
  });

  it("refuses a Matroska video the engine cannot convert, after discarding what it staged", async () => {
    const side = native({ video_trim_points: matroskaProbe, video_decode_window: () => encode(null) });
    const { codecs } = fakeCodecs();
    await expect(createMediaPrep(side.callMethod, undefined, () => codecs).uploadChatVideo({ file: webm(), looping: false, lengthMs: null }))
      .rejects.toThrow("This device can't convert this video (MKV/WebM) to MP4, so it can't be sent. Convert it to MP4 first.");
    expect(side.names()).toEqual(["video_trim_points", "stage_media", "append_staged_media", "video_decode_window", "discard_staged_media"]);
  });

  it.each([
    ["converts a large MP4 that does not play as it is", largeMp4Probe, true],
    ["leaves a small one to the program", () => ({ ...largeMp4Probe(), bytesBySecond: [0, 90 * MiB] }), false],
  ])("%s", async (_name, probe, converts) => {
    const side = native({ video_trim_points: probe, video_decode_window: windows, upload_staged_chat_video: () => uploaded });
    const { codecs } = fakeCodecs();
    await createMediaPrep(side.callMethod, undefined, () => codecs).uploadChatVideo({ file: mp4(100), looping: false, lengthMs: null });
    const edit = side.calls.find((c) => c.cmd === "upload_staged_chat_video")!.args.edit;
    expect(side.names().includes("video_decode_window")).toBe(converts);
    expect(edit === null ? null : edit.reencoded.stagedId).toBe(converts ? "s2" : null);
  });

  it("sends an MP4 as it is when the engine cannot convert it", async () => {
    const side = native({ video_trim_points: largeMp4Probe, video_decode_window: windows, upload_staged_chat_video: () => uploaded });
    const { codecs } = fakeCodecs({ encodes: [] });
    const warnings: unknown[] = [];
    const warn = logger.warn;
    logger.warn = (...args: unknown[]) => void warnings.push(args[0]);
    try {
      await createMediaPrep(side.callMethod, undefined, () => codecs).uploadChatVideo({ file: mp4(100), looping: false, lengthMs: null });
    } finally {
      logger.warn = warn;
    }
    expect(side.calls.find((c) => c.cmd === "upload_staged_chat_video")!.args).toMatchObject({ stagedId: "s1", edit: null });
    expect(warnings).toContain("[videoReencode] video sent as it is");
  });

  it("discards the source and the conversion when the upload fails", async () => {
    const side = native({
      video_trim_points: matroskaProbe, video_decode_window: windows, upload_staged_chat_video: () => { throw { kind: "Media", message: "video_unstrippable" }; },
    });
    const { codecs } = fakeCodecs();
    await expect(createMediaPrep(side.callMethod, undefined, () => codecs).uploadChatVideo({ file: webm(), looping: false, lengthMs: null }))
      .rejects.toThrow("This video's metadata can't be removed safely, so it wasn't uploaded.");
    expect(side.calls.filter((c) => c.cmd === "discard_staged_media").map((c) => c.args.id).sort()).toEqual(["s1", "s2"]);
    expect(side.staged.size).toBe(0);
  });

  it("stops a cancelled upload before it is sent and discards its staged files", async () => {
    const controller = new AbortController();
    const side = native({
      video_trim_points: matroskaProbe,
      video_decode_window: (args) => { controller.abort(); return windows(args); },
    });
    const { codecs } = fakeCodecs();
    await expect(createMediaPrep(side.callMethod, undefined, () => codecs)
      .uploadChatVideo({ file: webm(), looping: false, lengthMs: null, signal: controller.signal })).rejects.toBeInstanceOf(UploadCancelled);
    expect(side.names()).not.toContain("upload_staged_chat_video");
    expect(side.staged.size).toBe(0);
  });
});
