import { outsideServicesFrom } from "../lib/outsideServices";
import { EMPTY_SERVER_CONFIG, type ServerConfig } from "../lib/startup";
import { createStore } from "../lib/store";
import { nativeBridge } from "../native/useNativeBridge";
import { logger } from "./logger";

// The service configuration the native side reports, loaded once per page.

const store = createStore<ServerConfig>(EMPTY_SERVER_CONFIG);
let loading: Promise<void> | null = null;
let loaded = false;

export function loadServerConfig(): Promise<void> {
  loading ??= nativeBridge()
    .callMethod<Partial<ServerConfig> | null>("get_server_config")
    .then((config) => {
      store.set({
        apiBase: config?.apiBase ?? "",
        mediaBase: config?.mediaBase ?? null,
        fcm: config?.fcm ?? null,
        outside: outsideServicesFrom(config?.outside),
        gifApiKey: typeof config?.gifApiKey === "string" && config.gifApiKey ? config.gifApiKey : null,
      });
    })
    .catch((error) => logger.warn("[server] failed to load server config:", error))
    .finally(() => {
      loaded = true;
    });
  return loading;
}

export const serverConfig = {
  get(): ServerConfig {
    if (!loaded) void loadServerConfig();
    return store.get();
  },
  subscribe: store.subscribe,
  isLoaded: () => loaded,
};
