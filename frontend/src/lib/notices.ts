// Which notice a real-time event makes, and its texts: a banner while the
// window is in front, a desktop notification while it is not, or nothing.
// Pure: the state module supplies what it reads.

import { tapEmoji } from "./tapTypes";

export type NoticeRoute = "none" | "banner" | "desktop";

/** The notice switches; each is on unless the member turned it off. */
export interface NoticeSettings {
  chat: boolean;
  taps: boolean;
  foreground: boolean;
  /** Kinds switched off, such as `messagePreview`, `viewedProfile`, `blocked`. */
  kindsOff: ReadonlySet<string>;
}

export interface MessageNoticeInput {
  inFront: boolean;
  conversationOpen: boolean;
  settings: NoticeSettings;
  messageType: string;
}

/** Where a new message from someone else goes. */
export function messageNoticeRoute({ inFront, conversationOpen, settings, messageType }: MessageNoticeInput): NoticeRoute {
  if (inFront && conversationOpen) return "none";
  if (messageType === "VideoCall" || !settings.chat) return "none";
  if (inFront) return settings.foreground ? "banner" : "none";
  return "desktop";
}

export type Translate = (key: string, fallback: string, values?: Record<string, unknown>) => string;

const PREVIEW_TYPES = new Set(["Text", "AlbumContentReply", "ProfilePhotoReply"]);

/** A short description of a message by its type, for previews and notices. */
export function describeMessage(type: string, body: Record<string, unknown> | null, t: Translate): string {
  switch (type) {
    case "Text":
      return typeof body?.text === "string" ? body.text : "";
    case "AlbumContentReply":
      return typeof body?.albumContentReply === "string" ? body.albumContentReply : t("chat.type_album_reply", "Replied to an album");
    case "ProfilePhotoReply":
      return typeof body?.photoContentReply === "string" ? body.photoContentReply : t("chat.type_photo_reply", "Replied to a photo");
    case "Image":
      return t("chat.type_photo", "Photo");
    case "ExpiringImage":
      return t("chat.type_expiring_photo", "Expiring photo");
    case "Video":
    case "PrivateVideo":
    case "NonExpiringVideo":
      return t("chat.type_video", "Video");
    case "Audio":
      return t("chat.type_voice", "Voice message");
    case "Giphy":
      return t("chat.type_gif", "GIF");
    case "Sticker":
      return t("chat.type_sticker", "Sticker");
    case "Location":
      return t("chat.type_location", "Location");
    case "Album":
    case "ExpiringAlbum":
    case "ExpiringAlbumV2":
      return t("chat.type_album", "Album");
    case "ProfileLink":
      return t("chat.type_profile", "Profile");
    case "VideoCall":
      return t("chat.type_video_call", "Video call");
    case "IssueResponse":
      return t("chat.issue_response", "Answer to your report");
    case "Announcement":
      return typeof body?.title === "string" && body.title.trim() ? body.title.trim() : t("chat.announcement", "Announcement");
    default:
      return t("chat.type_other", "Message");
  }
}

export interface MessageNoticeText {
  conversationName: string | null;
  isGroup: boolean;
  senderName: string | null;
  messageType: string;
  body: Record<string, unknown> | null;
  settings: NoticeSettings;
}

export function messageNoticeText(input: MessageNoticeText, t: Translate): { title: string; body: string } {
  const title = input.conversationName?.trim() || t("notify.someone", "Someone");
  let body = PREVIEW_TYPES.has(input.messageType) && input.settings.kindsOff.has("messagePreview")
    ? t("notify.sent_you_a_message", "Sent you a message")
    : describeMessage(input.messageType, input.body, t);
  if (input.isGroup && input.senderName) body = `${input.senderName}: ${body}`;
  return { title, body };
}

export function tapNoticeText(input: { senderName: string | null; mutual: boolean; tapType: number }, t: Translate) {
  return {
    title: input.senderName?.trim() || t("notify.someone", "Someone"),
    body: input.mutual ? t("notify.tapped_you_back", "Tapped you back") : t("notify.tapped_you", "Tapped you"),
    icon: tapEmoji(input.tapType),
  };
}

/** Taps show only in front, with taps and banners on, and not on the interest page. */
export function tapNoticeShown(input: { inFront: boolean; settings: NoticeSettings; path: string }): boolean {
  return input.inFront && input.settings.taps && input.settings.foreground && !input.path.startsWith("/interest");
}

/** The banner text for a block marker of someone else, or null for any other message. */
export function blockNoticeText(input: { markerType: string; conversationName: string | null }, t: Translate) {
  const body = input.markerType === "SystemBlocked" ? t("notify.blocked_you", "Blocked you")
    : input.markerType === "SystemUnblocked" ? t("notify.unblocked_you", "Unblocked you") : null;
  return body === null ? null : { title: input.conversationName?.trim() || t("notify.someone", "Someone"), body };
}
