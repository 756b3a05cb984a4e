import { useQuery } from "@tanstack/react-query";
import { useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../app/toasts";
import { FullScreen } from "../../components/FullScreen";
import { nativeLayer } from "../../native/nativeLayer";
import { nativeBridge } from "../../native/useNativeBridge";
import { useOutdatedClient } from "../../state/hooks";
import { isProgramOutdated } from "../../lib/releases";
import { logger } from "../../state/logger";
import { lookupReleases, outdatedScreen, programBuild, updateChannel } from "../../state/programUpdate";
import { OutdatedProgramScreen } from "../Update/OutdatedProgramGate";


export function OutdatedClientGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const outdated = useOutdatedClient();
  // The program's version: the service refuses the program, not this page.
  const program = useQuery({
    queryKey: ["program-version"],
    queryFn: async () => String((await nativeBridge().callMethod<string>("plugin:app|version")) ?? ""),
    staleTime: Infinity,
    enabled: outdated !== null,
  });
  const [checking, setChecking] = useState(false);
  const screen = useSyncExternalStore(outdatedScreen.subscribe, outdatedScreen.get);
  if (!outdated) return <>{children}</>;
  if (screen) return <OutdatedProgramScreen screen={screen} />;
  const checkReleases = async () => {
    setChecking(true);
    try {
      const [info, build] = await Promise.all([lookupReleases(updateChannel()), programBuild((cmd, args) => nativeBridge().callMethod(cmd, args))]);
      if (info.latest && isProgramOutdated(build.version, info.latest)) outdatedScreen.set({ info, program: build, manual: true });
      else showToast(t("outdated_client.none_newer", "No newer version is out yet. Check again later."));
    } catch (error) {
      logger.warn("[hotswap] release lookup failed:", error);
      showToast(t("outdated_client.check_failed", "Couldn't check for updates"));
    } finally {
      setChecking(false);
    }
  };
  return (
    <FullScreen icon="⬆" title={t("outdated_client.title", "Update Required")}>
      <p>
        {t(
          "outdated_client.body",
          "The server no longer accepts this version of {{appName}}. Update {{appName}} to keep using it — until then, sign-in and most features won't work.",
        )}
      </p>
      <dl className="info-rows">
        <dt>{t("outdated_client.app_version", "App version")}</dt>
        <dd>{program.data || "…"}</dd>
        {outdated.message && (
          <>
            <dt>{t("outdated_client.server_says", "Server says")}</dt>
            <dd>
              {outdated.message} ({outdated.code})
            </dd>
          </>
        )}
      </dl>
      <div className="actions">
        <button className="btn" type="button" disabled={checking} onClick={() => void checkReleases()}>
          {t("outdated_client.check", "Check for Update")}
        </button>
        <button className="btn secondary" type="button" onClick={() => nativeLayer().outdatedClient.dismiss()}>
          {t("outdated_client.not_now", "Not Now")}
        </button>
      </div>
    </FullScreen>
  );
}
