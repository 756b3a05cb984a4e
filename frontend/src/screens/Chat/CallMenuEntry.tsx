import { useTranslation } from "react-i18next";
import { hasPeerConnection, startOutgoingCall, useCallAllowance } from "../Call/VideoCallManager";

// The chat menu's "Start video call", with why it cannot be used or how
// much call time is left.

const THIRTY_DAYS_SECONDS = 2_592_000;

export function CallMenuEntry({ profileId, displayName, imageHash }: { profileId: string; displayName: string; imageHash: string | null }) {
  const { t } = useTranslation();
  const remaining = useCallAllowance();
  const supported = hasPeerConnection();
  let note: string | null = null;
  if (!supported) note = t("video_call.platform_unsupported", "Platform unsupported");
  else if (remaining !== null && remaining <= 0) note = t("video_call.limit_reached", "Video call limit reached");
  else if (remaining !== null && remaining < THIRTY_DAYS_SECONDS) {
    const minutes = Math.floor(remaining / 60);
    note = minutes >= 1 ? t("video_call.minutes_left", "{{count}} min left", { count: minutes }) : t("video_call.seconds_left", "{{count}}s left", { count: remaining });
  }
  const disabled = !supported || (remaining !== null && remaining <= 0);
  return (
    <button type="button" className="link" disabled={disabled} aria-describedby={note ? `call-note-${profileId}` : undefined}
      onClick={() => startOutgoingCall(profileId, displayName, imageHash)}>
      {t("video_call.start", "Start video call")}
      {note && <span id={`call-note-${profileId}`} className="inbox-meta"> · {note}</span>}
    </button>
  );
}
