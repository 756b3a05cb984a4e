import { ApiFunctionError } from "../errors";

// What a media failure says to the member: the native media codes, the
// missing-command text of an old program, and the page's own refusals.

export interface MediaText {
  key: string;
  text: string;
}

const MEDIA_CODE_TEXTS: Record<string, MediaText> = {
  not_media: { key: "api.errors.media_not_media", text: "Only photos and videos can be uploaded." },
  unreadable: { key: "api.errors.media_unreadable", text: "This photo can't be read. It may be damaged or in an unsupported format." },
  too_large: { key: "api.errors.media_too_large", text: "This photo is too large to upload (max. 64 MB)." },
  heic_unsupported: { key: "api.errors.media_heic_unsupported", text: "HEIC photos aren't supported on this device. Please convert it to JPEG first." },
  video_unstrippable: { key: "api.errors.media_video_unstrippable", text: "This video's metadata can't be removed safely, so it wasn't uploaded." },
  upload_too_large: { key: "api.errors.media_upload_too_large", text: "This file is too large to upload." },
  video_too_long: { key: "api.errors.media_video_too_long", text: "This video is too long for chat. Share it through an album instead." },
  video_untrimmable: { key: "api.errors.media_video_untrimmable", text: "This video can't be shortened or turned upright. Try a different one." },
};

export const OLD_PROGRAM: MediaText = {
  key: "api.errors.media_outdated_app", text: "This app installation is too old to upload photos and videos. Please install the latest version.",
};
export const NOT_SENDABLE: MediaText = {
  key: "media.not_sendable", text: "This device can't convert this video (MKV/WebM) to MP4, so it can't be sent. Convert it to MP4 first.",
};

/** A video this engine cannot turn into something the service takes; nothing was sent. */
export class VideoNotSendableError extends ApiFunctionError {
  override name = "VideoNotSendableError";
}

/** The bridge's text for a command the program does not have. */
export function isMissingCommand(error: unknown, ...names: string[]): boolean {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return names.some((name) => text.startsWith(`Command ${name} not found`));
}

/** The key and English text of a native media code; null for other failures. */
export function mediaCodeText(error: unknown): MediaText | null {
  if (typeof error !== "object" || error === null) return null;
  const { kind, message } = error as { kind?: unknown; message?: unknown };
  if (kind !== "Media" || typeof message !== "string" || !Object.hasOwn(MEDIA_CODE_TEXTS, message)) return null;
  return MEDIA_CODE_TEXTS[message];
}

/** The member stopped an upload while it was being prepared; nothing is reported. */
export class UploadCancelled extends Error {
  override name = "UploadCancelled";
  constructor() {
    super("upload cancelled");
  }
}

/** Throws when the member cancelled. */
export function throwIfCancelled(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw new UploadCancelled();
}
