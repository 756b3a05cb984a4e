import { useMemo } from "react";
import { createApi, type Api } from "../api/api";
import { createAccountApi, type AccountApi } from "../api/accountApi";
import { createChatApi, type ChatApi } from "../api/chatApi";
import { createRightNowApi, type RightNowApi } from "../api/rightNowApi";
import { privacySync } from "../state/privacySync";
import { createProfileApi, type ProfileApi } from "../api/profileApi";
import { createMediaApi, type MediaApi } from "../api/mediaApi";
import { createNetworkApi, type NetworkApi } from "../api/networkApi";
import { createServiceApi, type ServiceApi } from "../api/serviceApi";
import { translate } from "../app/i18n";
import { autoTranslate } from "../state/autoTranslate";
import { sendOverChannel } from "../state/chatSocket";
import { groupStore } from "../state/groups";
import { asBanned, type BanInfo, type RecognisedError } from "../lib/errors";
import { createMediaPrep, type MediaPrep } from "./mediaPrep";
import { nativeLayer, type FetchRestOptions, type ServiceAnswer } from "./nativeLayer";

export interface NativeBridge {
  callMethod<T>(command: string, args?: Record<string, unknown> | Uint8Array): Promise<T>;
  asAppError(error: unknown): RecognisedError | null;
  asBanned(error: unknown): BanInfo | null;
  fetchRest(path: string, options?: FetchRestOptions): Promise<ServiceAnswer>;
  api: Api;
}

let bridge: NativeBridge | null = null;
let service: ServiceApi | null = null;
let chat: ChatApi | null = null;
let account: AccountApi | null = null;
let rightNow: RightNowApi | null = null;
let profile: ProfileApi | null = null;
let media: MediaApi | null = null;
let network: NetworkApi | null = null;
let prep: MediaPrep | null = null;

export function nativeBridge(): NativeBridge {
  if (bridge) return bridge;
  const layer = nativeLayer();
  const fetchRest = layer.fetchRest.bind(layer);
  bridge = {
    callMethod: layer.callMethod.bind(layer),
    asAppError: layer.asAppError.bind(layer),
    asBanned,
    fetchRest,
    api: createApi(fetchRest),
  };
  return bridge;
}

export function serviceApi(): ServiceApi {
  if (!service) {
    const b = nativeBridge();
    service = createServiceApi(b.api, b.fetchRest);
  }
  return service;
}

/** The chat endpoints; messages go over the real-time channel first. */
export function chatApi(): ChatApi {
  chat ??= createChatApi({
    api: nativeBridge().api, sendOverChannel, t: translate,
    autoTranslateFlags: (conversations) => void autoTranslate.merge(conversations),
    groupRules: (id) => groupStore().rules(id), locks: groupStore().locks,
    albums: mediaApi().albumCache,
  });
  return chat;
}

/** The member's own account: e-mail, deletion, export, issues, consents and health records. */
export function accountApi(): AccountApi {
  account ??= createAccountApi({ api: nativeBridge().api, t: translate });
  return account;
}

/** Now posts and cruising spots; the feed keeps the position to itself in incognito mode. */
export function rightNowApi(): RightNowApi {
  rightNow ??= createRightNowApi({ api: nativeBridge().api, t: translate, incognito: () => privacySync().record.get().incognitoMode });
  return rightNow;
}

/** The profile, browse, interest and safety endpoints. */
export function profileApi(): ProfileApi {
  profile ??= createProfileApi({ api: nativeBridge().api, t: translate });
  return profile;
}

/** The profile network (known, friends, partners) and others' insights. */
export function networkApi(): NetworkApi {
  network ??= createNetworkApi({ api: nativeBridge().api, t: translate });
  return network;
}

/** The album and media endpoints, with their caches. */
export function mediaApi(): MediaApi {
  media ??= createMediaApi({ api: nativeBridge().api, t: translate, albumVideo: (input) => mediaPrep().uploadAlbumVideo(input) });
  return media;
}

/** Photo sanitising, video staging and the native video uploads. */
export function mediaPrep(): MediaPrep {
  prep ??= createMediaPrep(nativeBridge().callMethod, translate, undefined, {
    profileVideo: (body, contentType, onUploadProgress) => mediaApi().uploadProfileVideo({ body, contentType, onUploadProgress }),
  });
  return prep;
}

export function useNativeBridge(): NativeBridge {
  return useMemo(nativeBridge, []);
}

export function useServiceApi(): ServiceApi {
  return useMemo(serviceApi, []);
}
