// The text of a call's entry in a chat: its result, and for a call that was
// held, how long it lasted.

type Translate = (key: string, defaultValue: string) => string;

export function videoCallEntryText(body: Record<string, unknown> | null | undefined, t: Translate): string {
  const result = String(body?.result ?? "").toUpperCase().replace(/[^A-Z]/g, "_");
  const duration = Number(body?.videoCallDuration ?? 0);
  const held = Number.isFinite(duration) && duration > 0;
  switch (result) {
  case "BUSY": return t("chat.video_call_status.busy", "Busy");
  case "CANCELLED": return t("chat.video_call_status.cancelled", "Cancelled");
  case "DECLINED": return t("chat.video_call_status.declined", "Declined");
  case "MISSED": return t("chat.video_call_status.missed", "Missed call");
  case "NO_ANSWER":
  case "UNANSWERED": return t("chat.video_call_status.no_answer", "No answer");
  case "AB_UNSUPPORTED":
  case "LITE_UNSUPPORT": return t("chat.video_call_status.unsupported", "Not supported");
  }
  if (!held) return t("chat.video_call_status.generic", "Video call");
  const text = t("chat.video_call_status.successful", "Video call");
  if (result !== "SUCCESSFUL") return text;
  const seconds = Math.floor(duration);
  return `${text} · ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}
