import type { Api } from "./api";
import { SERVICE_ROUTES as R } from "./routes";
import type { CallApi } from "../state/calls/callManager";

type Translate = (key: string, defaultValue: string) => string;

// The service's video-call endpoints.
export function createCallApi(api: Api, t: Translate): CallApi {
  return {
    startVideoCall: async (profileId) =>
      (await api(R.startVideoCall, { body: { profileId }, failure: t("video_call.start_failed", "Failed to start video call") })) ?? {},
    joinVideoCall: async (channelId) =>
      (await api(R.joinVideoCall, { params: { channelId }, failure: t("video_call.join_failed", "Failed to join video call") })) ?? {},
    leaveVideoCall: async (channelId) => {
      await api(R.leaveVideoCall, { params: { channelId }, failure: t("video_call.leave_failed", "Failed to leave video call") });
    },
    renewVideoCallToken: async () => (await api(R.renewVideoCallToken, { failure: t("video_call.extend_failed", "Failed to extend video call") })) ?? {},
    getVideoCallAllowance: async () => (await api(R.videoCallAllowance, { failure: t("video_call.info_failed", "Failed to load video call info") })) ?? {},
  };
}
