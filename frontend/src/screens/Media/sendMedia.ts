import type { OutgoingMessage } from "../../data/chatRecords";
import { ApiFunctionError } from "../../lib/errors";
import { albumVideoSkip, AlbumVideoSkipped, NO_ALBUM_VIDEO_LIMITS, type AlbumVideoLimits } from "../../lib/media/albumVideoLimits";
import { ATTACHMENT_LIMIT } from "../../lib/media/constants";
import { attachmentTooLarge } from "../../lib/media/sizeEstimate";
import { thumbnailQuery, type CropFractions } from "../../lib/media/thumbnail";
import type { ShownProgress } from "../../lib/media/progress";
import type { VideoPlan } from "../../lib/media/videoPlan";
import { mediaApi, mediaPrep, rightNowApi } from "../../native/useNativeBridge";
import { translate } from "../../app/i18n";
import { featureAssignments } from "../../state/assignments";
import { logger } from "../../state/logger";
import { pictureSize, videoLength } from "./uploads";

// The page's media flows: a picked file into an album or a chat message, and
// a voice recording into a chat message. Chat and album photos go to the
// service as they were picked (or as the editor made them), so an animated
// GIF stays animated and a large photo keeps its size; the photos the page
// sanitises are those of the profile, the verification selfie, Now posts and
// spots.

const UNLIMITED_VIEWS = 999999;
const NEVER_EXPIRING_VIEWS = 2147483647;

export interface Reporter {
  report(progress: ShownProgress): void;
  fraction(f: number): void;
  /** Aborts when the member cancels a video while it is prepared. */
  signal?: AbortSignal;
}

export const isVideo = (file: File) => file.type.startsWith("video/");
export const isPicture = (file: File) => file.type.startsWith("image/");

function refuseOther(file: File): void {
  if (!isVideo(file) && !isPicture(file)) throw new ApiFunctionError(translate("drawer.choose_photo", "Please choose a photo."), 0);
}

async function bodyOf(file: File): Promise<Uint8Array> {
  return new Uint8Array(await file.arrayBuffer());
}

/** A chat or drawer photo, raw; one over the attachment limit never starts. */
async function uploadChatPhoto(file: File, onUploadProgress?: (fraction: number) => void) {
  if (file.size > ATTACHMENT_LIMIT) throw attachmentTooLarge();
  return mediaApi().uploadChatMedia({ body: await bodyOf(file), contentType: file.type, onUploadProgress });
}

/**
 * The album's video limits, once the picked video is known to fit them: one
 * over the album's video count or under its shortest length is skipped with
 * `AlbumVideoSkipped`. Limits the page cannot read are left to the service.
 */
async function albumVideoLimitsFor(albumId: number, file: File): Promise<AlbumVideoLimits> {
  let limits = NO_ALBUM_VIDEO_LIMITS;
  let videos = 0;
  try {
    limits = await mediaApi().getOwnAlbumVideoLimits();
    if (limits.maxVideos !== null) videos = (await mediaApi().getOwnAlbumDetails(albumId)).items.filter((item) => item.contentType.startsWith("video/")).length;
  } catch (error) {
    logger.warn("[albums] reading the album video limits failed", error);
    return NO_ALBUM_VIDEO_LIMITS;
  }
  const lengthMs = limits.minLengthMs === null ? null : (await mediaPrep().probeVideo(file)).probe?.durationMs ?? await videoLength(file);
  const skip = albumVideoSkip(file.name, limits, videos, lengthMs);
  if (skip) throw new AlbumVideoSkipped(translate(skip.key, skip.text, skip.values), 0);
  return limits;
}

export async function uploadAlbumFile(albumId: number, file: File, reporter: Reporter): Promise<number> {
  refuseOther(file);
  if (isVideo(file)) {
    const { maxUploadBytes } = await albumVideoLimitsFor(albumId, file);
    const { contentId } = await mediaApi().uploadOwnAlbumVideo({
      albumId, file, announce: false, maxBodySize: maxUploadBytes, onProgress: reporter.report, signal: reporter.signal,
    });
    return contentId;
  }
  if (file.size > ATTACHMENT_LIMIT) throw attachmentTooLarge();
  const { width, height } = await pictureSize(file);
  const { contentId } = await mediaApi().uploadOwnAlbumContent({
    albumId, body: await bodyOf(file), contentType: file.type, announce: false, width, height, onUploadProgress: reporter.fraction,
  });
  return contentId;
}

/** A photo or video into the drawer: a video as a chat video, a photo as chat media; answers its media id. */
export async function uploadDrawerFile(file: File): Promise<string> {
  refuseOther(file);
  const media = isVideo(file)
    ? await mediaPrep().uploadChatVideo({ file, looping: false, lengthMs: null, limitMs: (await mediaApi().getChatVideoMaxMs()) ?? Infinity })
    : await uploadChatPhoto(file);
  await mediaApi().addMediaToDrawer(media.mediaId);
  return media.mediaId;
}

/**
 * The chat message of an uploaded video: unlimited views, or, where the
 * service's "chat-non-expiring-videos" switch is on, a video that never expires.
 */
export function chatVideoMessage(to: OutgoingMessage["to"], video: { mediaId: string; url: string }, neverExpiring = featureAssignments().isOn("chat-non-expiring-videos")): OutgoingMessage {
  const views = neverExpiring ? NEVER_EXPIRING_VIEWS : UNLIMITED_VIEWS;
  return {
    to, type: neverExpiring ? "NonExpiringVideo" : "Video", replyTo: null,
    body: { mediaId: video.mediaId, url: video.url, looping: false, maxViews: views, viewsRemaining: views },
  };
}

/** Uploads a picked photo or video and answers the chat message that carries it. */
export async function chatMessageFor(file: File, to: OutgoingMessage["to"], reporter: Reporter, plan?: VideoPlan | null): Promise<OutgoingMessage> {
  refuseOther(file);
  // A video's size is checked on what would be sent, once its part is known.
  if (isVideo(file)) {
    const [limitMs, lengthMs] = await Promise.all([mediaApi().getChatVideoMaxMs(), videoLength(file)]);
    const sent = await mediaPrep().uploadChatVideo({
      file, looping: false, lengthMs, limitMs: limitMs ?? Infinity, onProgress: reporter.report, signal: reporter.signal,
      ...(plan !== undefined ? { plan } : {}),
    });
    return chatVideoMessage(to, sent);
  }
  const media = await uploadChatPhoto(file, reporter.fraction);
  return { to, type: "Image", replyTo: null, body: { mediaId: media.mediaId, width: null, height: null, url: media.url, imageHash: media.hash } };
}

/** The type a voice recording is sent as. */
export function voiceContentType(type: string): string {
  if (!type) return "audio/aac";
  return /mp4|m4a|aac/.test(type) ? "audio/aac" : type;
}

export async function voiceMessageFor(recording: Blob, lengthMs: number, to: OutgoingMessage["to"], reporter: Reporter): Promise<OutgoingMessage> {
  const contentType = voiceContentType(recording.type);
  const media = await mediaApi().uploadChatMedia({
    body: new Uint8Array(await recording.arrayBuffer()), contentType, durationMs: lengthMs, onUploadProgress: reporter.fraction,
  });
  return {
    to, type: "Audio", replyTo: null,
    body: { mediaId: media.mediaId, mediaHash: media.hash, url: media.url, contentType, length: Math.round(lengthMs), expiresAt: media.expiresAt ?? null },
  };
}

/** A profile photo: sanitised, uploaded with its thumbnail square; answers its hash. */
export async function uploadProfilePhotoFile(file: File, reporter: Reporter, crop?: CropFractions | null): Promise<string> {
  if (!isPicture(file)) throw new ApiFunctionError(translate("drawer.choose_photo", "Please choose a photo."), 0);
  const clean = await mediaPrep().sanitizePhoto(file);
  const { width, height } = await pictureSize(clean);
  const { hash } = await mediaApi().uploadProfilePhoto({
    body: await bodyOf(clean), contentType: clean.type, thumbnail: thumbnailQuery(width, height, crop), onUploadProgress: reporter.fraction,
  });
  return hash;
}

/** A Now photo, sanitised and uploaded with its thumbnail square. */
export async function uploadRightNowPhotoFile(file: File, reporter: Reporter): Promise<{ mediaId: string; thumbnailUrl: string | null }> {
  if (!isPicture(file)) throw new ApiFunctionError(translate("drawer.choose_photo", "Please choose a photo."), 0);
  const clean = await mediaPrep().sanitizePhoto(file);
  const { width, height } = await pictureSize(clean);
  // Crop edges of a picture the engine cannot read would all be 0.
  if (width === 0 || height === 0) throw new ApiFunctionError(translate("drawer.choose_photo", "Please choose a photo."), 0);
  return mediaApi().uploadRightNowMedia({ body: await bodyOf(clean), contentType: clean.type, width, height, onUploadProgress: reporter.fraction });
}

/** A cruising spot's photo: sanitised too, since other members see it. */
export async function uploadSpotPhotoFile(spotId: string, file: File, geohash: string | null): Promise<void> {
  if (!isPicture(file)) throw new ApiFunctionError(translate("drawer.choose_photo", "Please choose a photo."), 0);
  const clean = await mediaPrep().sanitizePhoto(file);
  await rightNowApi().uploadCruisingSpotPhoto(spotId, { body: await bodyOf(clean), contentType: clean.type }, geohash);
}

/** The verification selfie, sanitised like every photo that leaves the machine. */
export async function sendVerificationSelfieFile(file: File, reporter: Reporter): Promise<string | undefined> {
  if (!isPicture(file)) throw new ApiFunctionError(translate("drawer.choose_photo", "Please choose a photo."), 0);
  const clean = await mediaPrep().sanitizePhoto(file);
  const answer = await mediaApi().sendVerificationSelfie({ body: await bodyOf(clean), contentType: clean.type, onUploadProgress: reporter.fraction });
  return typeof answer?.state === "string" ? answer.state : undefined;
}
