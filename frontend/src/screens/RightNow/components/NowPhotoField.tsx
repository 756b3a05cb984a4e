import { useState } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../../app/toasts";
import { remoteMediaUri } from "../../../lib/media/mediaUri";
import { uploadRightNowPhotoFile } from "../../Media/sendMedia";
import { errorText } from "../nowKeys";

// The photo of a Now post: picked, cleaned of its camera and location
// details, and uploaded at once, so the post only carries its media id.

export interface NowPhoto {
  mediaId: string;
  thumbnailUrl: string | null;
}

export function NowPhotoField({ photo, onChange, onBusy }: { photo: NowPhoto | null; onChange(photo: NowPhoto | null): void; onBusy(busy: boolean): void }) {
  const { t } = useTranslation();
  const [percent, setPercent] = useState<number | null>(null);
  const pick = async (file: File | undefined) => {
    if (!file) return;
    setPercent(0);
    onBusy(true);
    try {
      onChange(await uploadRightNowPhotoFile(file, { report: () => undefined, fraction: (f) => setPercent(Math.round(f * 100)) }));
    } catch (error) {
      showToast(errorText(error, t("profile_media.upload_failed", "Failed to upload profile image")));
    } finally {
      setPercent(null);
      onBusy(false);
    }
  };
  return (
    <div className="now-photo-field">
      {photo?.thumbnailUrl && <img className="now-photo" src={remoteMediaUri(photo.thumbnailUrl)} alt={t("right_now.photo", "Photo")} data-media-id={photo.mediaId} />}
      {percent !== null && <span className="muted" role="status">{t("right_now.photo_uploading", "Uploading photo… {{percent}} %", { percent })}</span>}
      {photo ? (
        <button type="button" className="link" onClick={() => onChange(null)}>{t("right_now.photo_remove", "Remove photo")}</button>
      ) : (
        <label className={percent === null ? "btn ghost" : "btn ghost disabled"}>
          {t("right_now.photo_add", "Add a photo")}
          <input type="file" accept="image/*" hidden disabled={percent !== null} aria-label={t("right_now.photo_add", "Add a photo")}
            onChange={(e) => { void pick(e.target.files?.[0]); e.target.value = ""; }} />
        </label>
      )}
    </div>
  );
}
