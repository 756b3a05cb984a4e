import { APP_VERSION } from "../../lib/appInfo";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../app/toasts";
import { FullScreen } from "../../components/FullScreen";
import { nativeLayer } from "../../native/nativeLayer";
import { useOutdatedClient } from "../../state/hooks";


export function OutdatedClientGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const outdated = useOutdatedClient();
  if (!outdated) return <>{children}</>;
  return (
    <FullScreen icon="⬆️" title={t("outdatedClient.title", "Update Required")}>
      <p>
        {t(
          "outdatedClient.body",
          "The server no longer accepts this version of {{appName}}. Update {{appName}} to keep using it — until then, sign-in and most features won't work.",
        )}
      </p>
      <dl className="info-rows">
        <dt>{t("outdatedClient.appVersion", "App version")}</dt>
        <dd>{APP_VERSION}</dd>
        {outdated.message && (
          <>
            <dt>{t("outdatedClient.serverSays", "Server says")}</dt>
            <dd>
              {outdated.message} ({outdated.code})
            </dd>
          </>
        )}
      </dl>
      <div className="actions">
        <button
          className="btn"
          type="button"
          // The release lookup belongs to the update client; until it answers
          // here, say that no check could be made rather than claim none is out.
          onClick={() => showToast(t("outdatedClient.checkFailed", "Couldn't check for updates"))}
        >
          {t("outdatedClient.check", "Check for Update")}
        </button>
        <button className="btn secondary" type="button" onClick={() => nativeLayer().outdatedClient.dismiss()}>
          {t("outdatedClient.notNow", "Not Now")}
        </button>
      </div>
    </FullScreen>
  );
}
