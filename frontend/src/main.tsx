// The page brings its own type: a machine without fonts still shows the
// text and the emoji of buttons and notices.
import "@fontsource-variable/inter";
import "@fontsource/noto-emoji/400.css";
import "./styles.css";
import { onlineManager, QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { createQueryClient } from "./api/queryOptions";
import { App } from "./app/App";
import { installCrashOverlay } from "./app/crashOverlay";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { chooseFirstLanguage, followLanguage, isFirstLanguageRun, setUpTranslations } from "./app/i18n";
import { ToastHost } from "./app/toasts";
import { startUpdateClient } from "./app/updateStart";
import { isShellPresent } from "./bridge";
import { pageDatabases } from "./data/profileDb";
import { startArrivalCaptures } from "./data/arrivalCaptures";
import { startMediaSweep } from "./data/mediaFiles";
import { provideChatService } from "./data/stores";
import { provideMemberRecords } from "./app/memberRecords";
import { provideOfflineCopies } from "./app/services";
import { createChatService } from "./app/chatService";
import { isManagerMode, readRuntimeContext, type RuntimeContext } from "./lib/startup";
import { nativeLayer } from "./native/nativeLayer";
import { ManagerRoot } from "./screens/Manager/InstanceManagerScreen";
import { chatApi, nativeBridge, serviceApi } from "./native/useNativeBridge";
import { trackInputKind } from "./state/inputKind";
import { logger } from "./state/logger";
import { loadServerConfig } from "./state/serverConfig";
import { readKey } from "./lib/storage";

async function start(): Promise<void> {
  installCrashOverlay();

  const firstRun = isFirstLanguageRun();
  const i18n = setUpTranslations();
  const shell = isShellPresent();
  followLanguage(i18n, {
    root: document.documentElement,
    sendLocale: shell ? (locale) => nativeBridge().callMethod("set_api_locale", { locale }) : undefined,
  });
  if (firstRun) {
    const askSystem = shell ? () => nativeBridge().callMethod<string | null>("plugin:os|locale") : null;
    void chooseFirstLanguage(i18n, askSystem).catch((e) => logger.warn("[i18n] failed to choose the first language:", e));
  }

  trackInputKind();

  const layer = nativeLayer();
  void layer.start();
  onlineManager.setEventListener((setOnline) => {
    setOnline(!layer.connectivity.isOffline());
    return layer.connectivity.subscribe(() => setOnline(!layer.connectivity.isOffline()));
  });

  const queryClient = createQueryClient();

  let context: RuntimeContext = { mode: "child", instanceLabel: "default" };
  if (shell) {
    context = await readRuntimeContext(() => nativeBridge().callMethod("runtime_context"));
    if (!isManagerMode(context)) {
      void startUpdateClient();
      await loadServerConfig();
      // The contact index serves every account; it opens once, without holding up the first render.
      void pageDatabases().contactDb().catch((e) => logger.warn("[chat-index] failed to initialize:", e));
      // Before the session is read, so the first member's nickname sync and
      // every later outbox flush reach the service.
      provideChatService(createChatService(serviceApi(), chatApi(), () => layer.connectivity.isOffline()));
      provideMemberRecords(serviceApi(), chatApi());
      provideOfflineCopies(queryClient);
      startMediaSweep();
      startArrivalCaptures(() => readKey("qv-user-id"));
    }
  }

  // The window opens the document by its file name; for the router that is the start route.
  if (window.location.pathname === "/index.html") {
    window.history.replaceState(window.history.state, "", `/${window.location.search}${window.location.hash}`);
  }

  createRoot(document.getElementById("app")!).render(
    <StrictMode>
      <ErrorBoundary>
        <QueryClientProvider client={queryClient}>
          <BrowserRouter>
            {isManagerMode(context) ? <ManagerRoot label={context.instanceLabel} /> : <App />}
          </BrowserRouter>
        </QueryClientProvider>
        <ToastHost />
      </ErrorBoundary>
    </StrictMode>,
  );
}

void start();
