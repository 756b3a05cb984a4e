import { useMemo } from "react";
import { createApi, type Api } from "../api/api";
import { createServiceApi, type ServiceApi } from "../api/serviceApi";
import { asBanned, type BanInfo, type RecognisedError } from "../lib/errors";
import { nativeLayer, type FetchRestOptions, type ServiceAnswer } from "./nativeLayer";

export interface NativeBridge {
  callMethod<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  asAppError(error: unknown): RecognisedError | null;
  asBanned(error: unknown): BanInfo | null;
  fetchRest(path: string, options?: FetchRestOptions): Promise<ServiceAnswer>;
  api: Api;
}

let bridge: NativeBridge | null = null;
let service: ServiceApi | null = null;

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

export function useNativeBridge(): NativeBridge {
  return useMemo(nativeBridge, []);
}

export function useServiceApi(): ServiceApi {
  return useMemo(serviceApi, []);
}
