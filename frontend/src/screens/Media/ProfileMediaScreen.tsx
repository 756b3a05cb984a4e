import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ScreenFrame } from "../../components/FullScreen";
import { remoteMediaUri, serviceImageUrl } from "../../lib/media/mediaUri";
import { mediaApi, mediaPrep } from "../../native/useNativeBridge";
import { serverConfig } from "../../state/serverConfig";
import { useAssignmentOn } from "../../state/assignments";
import { logger } from "../../state/logger";
import { showToast } from "../../app/toasts";
import { isPicture, isVideo, uploadProfilePhotoFile } from "./sendMedia";
import { useUploadTiles } from "./uploads";
import { UploadTiles } from "./UploadTiles";

// The photos and videos of the member's profile, in the order others see
// them: added, moved, removed; new ones show as processing until ready.

interface ProfileMedia {
  hash: string;
  type: "image" | "video";
  state: string;
}

const POLL_MS = 5_000;
const HIDDEN_POLL_MS = 60_000;

export function ProfileMediaScreen() {
  const { t } = useTranslation();
  const [items, setItems] = useState<ProfileMedia[]>([]);
  const [error, setError] = useState<string | null>(null);
  const uploads = useUploadTiles();
  const videosOn = useAssignmentOn("profile-videos");
  const addLabel = videosOn ? t("profile_media.add", "Add photos or videos") : t("profile_media.add_photos", "Add photos");
  const config = serverConfig.get();
  const base = config.mediaBase ?? config.apiBase;

  const load = useCallback(async () => {
    try {
      setItems(await mediaApi().getUploadedProfileMedia());
      setError(null);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  }, []);
  useEffect(() => void load(), [load]);
  useEffect(() => {
    if (!items.some((i) => i.state === "processing")) return;
    const timer = setTimeout(() => void load(), document.hidden ? HIDDEN_POLL_MS : POLL_MS);
    return () => clearTimeout(timer);
  }, [items, load]);

  const run = async (work: () => Promise<unknown>) => {
    try {
      await work();
    } catch (e) {
      showToast(e instanceof Error ? e.message : String(e));
    }
    await load();
  };

  const add = async (files: FileList | null) => {
    for (const file of Array.from(files ?? [])) {
      const tile = uploads.start(file.name, isVideo(file) ? "video" : "photo");
      try {
        if (videosOn && isVideo(file)) {
          await mediaPrep().uploadProfileVideo({ file, onProgress: tile.report, signal: tile.signal });
          showToast(t("profile_media.video_processing", "Video uploaded – it's being processed"));
        } else if (isPicture(file)) {
          const hash = await uploadProfilePhotoFile(file, tile);
          const current = (await mediaApi().getUploadedProfileMedia()).map((m) => m.hash).filter((h) => h !== hash);
          await mediaApi().setProfileMedia([...current, hash]);
        } else {
          throw new Error(t("drawer.choose_photo", "Please choose a photo."));
        }
        uploads.finish(tile.id);
      } catch (e) {
        logger.warn("[profile-media] upload failed", e);
        uploads.fail(tile.id, e instanceof Error ? e.message : String(e));
      }
    }
    await load();
  };

  const move = (index: number, by: number) => run(async () => {
    const hashes = items.map((i) => i.hash);
    const [moved] = hashes.splice(index, 1);
    hashes.splice(index + by, 0, moved);
    await mediaApi().setProfileMedia(hashes);
  });

  return (
    <ScreenFrame title={t("profile_media.title", "Profile photos and videos")} className="profile-media">
      {error && <p className="field-error" role="alert">{error}</p>}
      {!error && items.length === 0 && <p className="screen-empty">{t("profile_media.empty", "Your profile has no photos yet.")}</p>}
      <ol className="profile-media-items" aria-label={t("profile_media.items", "Profile photos and videos")}>
        {items.map((item, index) => (
          <li key={item.hash} data-hash={item.hash}>
            {item.state === "processing"
              ? <span className="processing">{t("profile_media.processing", "Processing…")}</span>
              : item.type === "video"
                ? <span className="profile-video">{t("profile_media.video", "Video")}</span>
                : <img src={remoteMediaUri(serviceImageUrl(base, "thumb", "480x480", item.hash))} alt="" />}
            <button type="button" className="link" disabled={index === 0} onClick={() => void move(index, -1)}>{t("albums.move_up", "Earlier")}</button>
            <button type="button" className="link" disabled={index === items.length - 1} onClick={() => void move(index, 1)}>{t("albums.move_down", "Later")}</button>
            <button type="button" className="link" onClick={() => void run(() => mediaApi().deleteProfileMedia([item.hash]))}>{t("albums.delete_item", "Remove")}</button>
          </li>
        ))}
      </ol>
      <UploadTiles tiles={uploads.tiles} onDismiss={uploads.dismiss} onCancel={uploads.cancel} />
      <label className="btn">
        {addLabel}
        <input type="file" accept={videosOn ? "image/*,video/*" : "image/*"} multiple hidden aria-label={addLabel}
          onChange={(e) => { void add(e.target.files); e.target.value = ""; }} />
      </label>
    </ScreenFrame>
  );
}
