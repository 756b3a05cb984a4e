import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { queryKeys } from "../api/queries";
import { FullScreen } from "../components/FullScreen";
import { logger } from "../state/logger";
import { applyRestoredDetails, applyRestoredPhotos, restoredOffer, type RestoredOffer } from "../state/restoredProfile";
import { useSessionStatus } from "../state/SessionProvider";
import { useWindowEvent } from "./guardSteps";
import { restoredProfileDeps } from "./restoreService";

// After a backup import: the restored profile details and photos that would
// change the current profile are offered, each on its own; nothing of the
// profile changes without the member's choice.

type Phase = "offer" | "applying" | "failed";

export function RestoredProfilePrompt() {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const { userId, settingsReady } = useSessionStatus();
  const [offer, setOffer] = useState<RestoredOffer | null>(null);
  const [useDetails, setUseDetails] = useState(true);
  const [usePhotos, setUsePhotos] = useState(true);
  const [phase, setPhase] = useState<Phase>("offer");
  const [asked, setAsked] = useState(0);
  useWindowEvent("qv-show-restored-profile-prompt", () => setAsked((n) => n + 1));

  useEffect(() => {
    if (!userId || !settingsReady) return;
    let alive = true;
    restoredOffer(restoredProfileDeps(), userId)
      .then((next) => {
        if (!alive) return;
        setOffer(next);
        setUseDetails(next?.details != null);
        setUsePhotos((next?.photos.length ?? 0) > 0);
        setPhase("offer");
      })
      .catch((error) => logger.warn("[RestoredProfilePrompt] reading the restored profile failed", error));
    return () => {
      alive = false;
    };
  }, [userId, settingsReady, asked]);

  if (!offer || !userId) return null;
  const close = () => setOffer(null);

  const apply = async () => {
    setPhase("applying");
    const deps = restoredProfileDeps();
    const detailsOk = useDetails ? await applyRestoredDetails(deps, offer) : true;
    const photosOk = usePhotos ? await applyRestoredPhotos(deps, offer) : true;
    void queryClient.invalidateQueries({ queryKey: queryKeys.ownProfile() });
    if (detailsOk && photosOk) close();
    else setPhase("failed");
  };

  const discard = async () => {
    const { store } = restoredProfileDeps();
    try {
      await store.clearRestoredDetails();
      await store.clearRestoredPhotos();
    } catch (error) {
      logger.warn("[RestoredProfilePrompt] discarding the restored profile failed", error);
    }
    close();
  };

  const photoCount = offer.photos.length;
  return (
    <FullScreen title={t("restored_profile.title", "Take over your previous profile?")} onClose={phase === "applying" ? undefined : close}>
      {phase === "applying" && <p role="status">{t("restored_profile.applying", "Restoring your profile…")}</p>}
      {phase === "failed" && (
        <>
          <p role="alert">{t("restored_profile.failed", "Couldn't restore everything. You'll be asked again next time.")}</p>
          <button className="btn" type="button" onClick={close}>{t("common.ok", "OK")}</button>
        </>
      )}
      {phase === "offer" && (
        <>
          <p>{t("restored_profile.intro", "Your backup holds a profile that differs from this one. Choose what to bring over.")}</p>
          <fieldset>
            {offer.details && (
              <label className="check">
                <input type="checkbox" checked={useDetails} onChange={() => setUseDetails(!useDetails)} />
                {t("restore_tasks.labels.profile_details", "Profile details")}
              </label>
            )}
            {photoCount > 0 && (
              <label className="check">
                <input type="checkbox" checked={usePhotos} onChange={() => setUsePhotos(!usePhotos)} />
                {t("restored_profile.photos", "Profile photos ({{count}})", { count: Math.min(photoCount, 5) })}
              </label>
            )}
          </fieldset>
          <button className="btn" type="button" disabled={!useDetails && !usePhotos} onClick={() => void apply()}>
            {t("restored_profile.restore", "Restore")}
          </button>
          <button className="btn ghost" type="button" onClick={() => void discard()}>{t("restored_profile.discard", "Discard")}</button>
          <button className="btn ghost" type="button" onClick={close}>{t("restored_profile.later", "Not now")}</button>
        </>
      )}
    </FullScreen>
  );
}
