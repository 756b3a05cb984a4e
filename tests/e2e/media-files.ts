// Media files for the end-to-end tests: fixtures made with ffmpeg and
// exiftool when a test runs, what ffprobe and exiftool find in what the
// service received, and handing a file to the page's file input as a pick
// would.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { xpathText, type Session } from "./harness.js";

// A 320x240 test picture with a tone, encoded by ffmpeg into a file of this extension.
function testClip(seconds: number, extension: string, codecs: string[]): Buffer {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-clip-"));
  try {
    const file = path.join(dir, `clip.${extension}`);
    execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", `testsrc=size=320x240:rate=25:duration=${seconds}`, "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
      ...codecs, "-g", "25", "-shortest", file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A Matroska video that only the page can turn into an MP4: WebM (VP8 with
// Opus sound) or MKV (H.264 with AAC sound).
export function matroskaVideo(seconds: number, kind: "webm" | "mkv" = "webm"): Buffer {
  return testClip(seconds, kind, kind === "webm"
    ? ["-c:v", "libvpx", "-b:v", "500k", "-c:a", "libopus"]
    : ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"]);
}

// An MP4 as cameras and phones write it: H.264 with AAC sound, its index first.
export function mp4Video(seconds: number): Buffer {
  return testClip(seconds, "mp4", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"]);
}

// A JPEG carrying a camera make and a GPS position; small unless asked for
// noise, which keeps a large one from compressing to little.
export function photoWithLocation(size = "64x48", { noise = false } = {}): Buffer {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-photo-"));
  try {
    const file = path.join(dir, "holiday.jpg");
    const source = noise ? `color=c=orange:s=${size},noise=alls=100:allf=u` : `color=c=orange:s=${size}`;
    execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", source, "-frames:v", "1", "-q:v", "2", file]);
    execFileSync("exiftool", ["-q", "-overwrite_original", "-Make=TestCam", "-GPSLatitude=52.52", "-GPSLatitudeRef=N", "-GPSLongitude=13.40", "-GPSLongitudeRef=E", file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// An animated GIF of six frames that loops.
export function animatedGif(): Buffer {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-gif-"));
  try {
    const file = path.join(dir, "wave.gif");
    execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=96x72:rate=6:duration=1", "-loop", "0", file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// How many frames a GIF holds, as ffprobe counts them.
export function gifFrames(bytes: Buffer): number {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-frames-"));
  try {
    const file = path.join(dir, "sent.gif");
    writeFileSync(file, bytes);
    return Number(execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file], { encoding: "utf8" }).trim());
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The picture's width and height as the JPEG itself records them.
export function pictureSize(bytes: Buffer): [number, number] {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-size-"));
  try {
    const file = path.join(dir, "sent.jpg");
    writeFileSync(file, bytes);
    const [width, height] = execFileSync("exiftool", ["-s3", "-ImageWidth", "-ImageHeight", file], { encoding: "utf8" }).trim().split("\n").map(Number);
    return [width, height];
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function exifTags(bytes: Buffer): string {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-check-"));
  try {
    const file = path.join(dir, "sent.jpg");
    writeFileSync(file, bytes);
    return execFileSync("exiftool", ["-s", "-G", "-EXIF:all", "-GPS:all", "-Make", file], { encoding: "utf8" });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export interface Probed {
  duration: number;
  tags: string;
  formatName: string;
  streams: { codec_type: string; codec_name: string; width?: number; height?: number; nb_read_frames?: string }[];
}

export function probeVideo(bytes: Buffer): Probed {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-probe-"));
  try {
    const file = path.join(dir, "sent.mp4");
    writeFileSync(file, bytes);
    const out = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-count_frames", "-show_format", "-show_streams", "-of", "json", file], { encoding: "utf8" })) as {
      format: { duration: string; format_name: string; tags?: Record<string, string> }; streams: Probed["streams"];
    };
    return { duration: Number(out.format.duration), tags: JSON.stringify(out.format.tags ?? {}), formatName: out.format.format_name, streams: out.streams };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export interface PickedFile {
  name: string;
  type: string;
  bytes: Buffer;
}

// Hands a file to the file input with this accessible name, as a pick would.
export async function pick(s: Session, label: string, name: string, type: string, bytes: Buffer): Promise<void> {
  await pickSeveral(s, label, [{ name, type, bytes }]);
}

// Several files in one pick, in this order.
export async function pickSeveral(s: Session, label: string, files: PickedFile[]): Promise<void> {
  const input = `//input[@type='file'][@aria-label=${xpathText(label)}]`;
  await s.waitFor(input);
  await s.execute(
    `const input = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
     const transfer = new DataTransfer();
     for (const { name, type, base64 } of arguments[1]) {
       transfer.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name, { type }));
     }
     input.files = transfer.files;
     input.dispatchEvent(new Event('change', { bubbles: true }));`,
    [input, files.map(({ name, type, bytes }) => ({ name, type, base64: bytes.toString("base64") }))],
  );
}
