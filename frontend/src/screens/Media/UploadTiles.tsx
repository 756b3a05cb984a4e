import { useTranslation } from "react-i18next";
import type { UploadPhase } from "../../lib/media/progress";
import { cancellable, type UploadTileState } from "./uploads";

const PHASE_TEXT: Record<UploadPhase, { key: string; text: string }> = {
  preparing: { key: "media.phase_preparing", text: "Preparing" },
  converting: { key: "media.phase_converting", text: "Converting" },
  finishing: { key: "media.phase_finishing", text: "Finishing" },
  uploading: { key: "media.phase_uploading", text: "Uploading" },
};

export function UploadTiles({ tiles, onDismiss, onCancel }: { tiles: UploadTileState[]; onDismiss(id: string): void; onCancel?(id: string): void }) {
  const { t } = useTranslation();
  if (tiles.length === 0) return null;
  return (
    <ul className="upload-tiles" aria-label={t("media.uploads", "Uploads")}>
      {tiles.map((tile) => {
        const phase = PHASE_TEXT[tile.phase];
        const phaseText = t(phase.key, phase.text);
        return (
          <li key={tile.id} className={tile.error ? "upload-tile failed" : "upload-tile"} data-upload-kind={tile.kind}>
            <span className="upload-name">{tile.name}</span>
            {tile.error ? (
              <>
                <span className="field-error" role="alert">{tile.error}</span>
                <button type="button" className="link" onClick={() => onDismiss(tile.id)}>{t("media.dismiss", "Dismiss")}</button>
              </>
            ) : (
              <>
                <span className="upload-phase">{phaseText}</span>
                <progress max={100} value={Math.round(tile.percent)} aria-label={`${tile.name}: ${phaseText}`} />
                {onCancel && cancellable(tile) && (
                  <button type="button" className="link" onClick={() => onCancel(tile.id)}>{t("media.cancel_upload", "Cancel")}</button>
                )}
              </>
            )}
          </li>
        );
      })}
    </ul>
  );
}
