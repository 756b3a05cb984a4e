import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { FullScreen } from "../../components/FullScreen";
import { canvasBlob } from "../../lib/media/canvas";
import {
  dragCrop, drawMatrix, EDIT_QUALITY, editedType, initialEdit, isUntouched, keyStep, mirror, outputSize, PREVIEW_QUALITY,
  rotateClockwise, shownSizeOf, type Handle, type PhotoEdit, type Size,
} from "../../lib/media/photoEdit";
import { renamedFor } from "../../native/mediaPrep";
import { logger } from "../../state/logger";

// Before a chat or album photo is sent: crop it, turn it clockwise or mirror
// it. The picture is redrawn on a canvas only when something changed; an
// untouched photo goes on byte for byte as it was picked, so an animated GIF
// stays animated.

const HANDLES: { handle: Exclude<Handle, "move">; label: { key: string; text: string } }[] = [
  { handle: "nw", label: { key: "photo_editor.handle_nw", text: "Top left corner" } },
  { handle: "ne", label: { key: "photo_editor.handle_ne", text: "Top right corner" } },
  { handle: "sw", label: { key: "photo_editor.handle_sw", text: "Bottom left corner" } },
  { handle: "se", label: { key: "photo_editor.handle_se", text: "Bottom right corner" } },
];

const ARROWS: Record<string, [number, number]> = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

/** The picture drawn through the edit's transform, encoded; null when the engine cannot. */
async function drawEdited(bitmap: ImageBitmap, edit: PhotoEdit, size: Size, withCrop: boolean, type: string, quality: number): Promise<Blob | null> {
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.setTransform(...drawMatrix(edit, { width: bitmap.width, height: bitmap.height }, withCrop));
  context.drawImage(bitmap, 0, 0);
  return canvasBlob(canvas, type, quality);
}

export function PhotoEditor({ file, doneLabel, onDone, onCancel }: {
  file: File; doneLabel: string; onDone(file: File): void; onCancel(): void;
}) {
  const { t } = useTranslation();
  const [bitmap, setBitmap] = useState<ImageBitmap | null>(null);
  const [edit, setEdit] = useState<PhotoEdit | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const picture = useRef<HTMLImageElement>(null);
  const drag = useRef<{ handle: Handle; x: number; y: number; edit: PhotoEdit } | null>(null);
  const finished = useRef(false);
  const finish = (result: File) => {
    if (finished.current) return;
    finished.current = true;
    onDone(result);
  };

  useEffect(() => {
    let live = true;
    let decoded: ImageBitmap | null = null;
    createImageBitmap(file).then((b) => {
      decoded = b;
      if (!live) return b.close();
      setBitmap(b);
      setEdit(initialEdit({ width: b.width, height: b.height }));
    }, (e: unknown) => {
      // A picture the engine cannot decode cannot be edited; the sanitiser still reads it or says why not.
      logger.warn("[photo-editor] the photo does not decode here", e);
      if (live) finish(file);
    });
    return () => {
      live = false;
      decoded?.close();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [file]);

  const source = bitmap ? { width: bitmap.width, height: bitmap.height } : null;
  const turns = edit?.turns ?? 0;
  const mirrored = edit?.mirrored ?? false;

  // The preview shows the whole picture as turned and flipped; the selection lies over it.
  useEffect(() => {
    if (!bitmap || !edit) return;
    let live = true;
    let url: string | null = null;
    const show = (blob: Blob) => {
      url = URL.createObjectURL(blob);
      if (live) setPreview(url);
      else URL.revokeObjectURL(url);
    };
    if (turns === 0 && !mirrored) show(file);
    else {
      void drawEdited(bitmap, edit, shownSizeOf(edit, source!), false, editedType(file.type), PREVIEW_QUALITY).then((blob) => blob && show(blob));
    }
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
    // Only a turn or a flip changes the preview, not the selection.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bitmap, turns, mirrored, file]);

  if (!bitmap || !edit || !source) {
    return (
      <FullScreen title={t("photo_editor.title", "Edit photo")} onClose={onCancel}>
        <p aria-live="polite">{t("photo_editor.loading", "Opening the photo…")}</p>
      </FullScreen>
    );
  }

  const shown = shownSizeOf(edit, source);
  const { crop } = edit;
  const percent = (n: number, of: number) => `${(n / of) * 100}%`;

  const moveBy = (handle: Handle, dx: number, dy: number, from: PhotoEdit = edit) =>
    setEdit({ ...from, crop: dragCrop(from.crop, handle, dx, dy, shown) });

  const onPointerDown = (handle: Handle) => (e: PointerEvent<HTMLElement>) => {
    e.preventDefault();
    e.stopPropagation();
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
    drag.current = { handle, x: e.clientX, y: e.clientY, edit };
  };
  const onPointerMove = (e: PointerEvent<HTMLElement>) => {
    const started = drag.current;
    const img = picture.current;
    if (!started || !img || img.clientWidth === 0) return;
    // Screen pixels to pixels of the shown picture.
    const scale = shown.width / img.clientWidth;
    moveBy(started.handle, (e.clientX - started.x) * scale, (e.clientY - started.y) * scale, started.edit);
  };
  const onPointerUp = () => {
    drag.current = null;
  };
  const onKeyDown = (handle: Handle) => (e: KeyboardEvent<HTMLElement>) => {
    const arrow = ARROWS[e.key];
    if (!arrow) return;
    e.preventDefault();
    e.stopPropagation();
    const step = keyStep(shown, e.shiftKey);
    moveBy(handle, arrow[0] * step.x, arrow[1] * step.y);
  };

  const done = async () => {
    if (isUntouched(edit, source)) return finish(file);
    setBusy(true);
    setError(null);
    const blob = await drawEdited(bitmap, edit, outputSize(edit), true, editedType(file.type), EDIT_QUALITY);
    setBusy(false);
    if (!blob) {
      setError(t("photo_editor.failed", "The edited photo couldn't be made. Try again, or send it without changes."));
      return;
    }
    finish(new File([blob], renamedFor(file.name, blob.type), { type: blob.type, lastModified: Date.now() }));
  };

  return (
    <FullScreen title={t("photo_editor.title", "Edit photo")} onClose={onCancel}>
      <div className="photo-editor" onPointerMove={onPointerMove} onPointerUp={onPointerUp} onPointerCancel={onPointerUp}
        data-turns={edit.turns} data-mirrored={edit.mirrored}>
        {preview && <img ref={picture} className="photo-editor-picture" src={preview} alt="" draggable={false} />}
        <div className="crop-box" role="group" tabIndex={0} aria-label={t("photo_editor.selection", "Selection: use the arrow keys to move it")}
          data-crop={`${crop.x},${crop.y},${crop.width},${crop.height}`}
          style={{ left: percent(crop.x, shown.width), top: percent(crop.y, shown.height), width: percent(crop.width, shown.width), height: percent(crop.height, shown.height) }}
          onPointerDown={onPointerDown("move")} onKeyDown={onKeyDown("move")}>
          {HANDLES.map(({ handle, label }) => (
            <button key={handle} type="button" className={`crop-handle crop-${handle}`} aria-label={t(label.key, label.text)}
              onPointerDown={onPointerDown(handle)} onKeyDown={onKeyDown(handle)} />
          ))}
        </div>
      </div>
      <p className="photo-editor-size" aria-live="polite">
        {t("photo_editor.size", "{{width}} × {{height}} pixels", { ...outputSize(edit) })}
      </p>
      <div className="photo-editor-tools">
        <button type="button" className="btn" onClick={() => setEdit(rotateClockwise(edit, source))}>{t("photo_editor.rotate", "Rotate")}</button>
        <button type="button" className="btn" onClick={() => setEdit(mirror(edit, source))}>{t("photo_editor.mirror", "Mirror")}</button>
        <button type="button" className="btn" onClick={() => setEdit(initialEdit(source))}>{t("photo_editor.reset", "Undo changes")}</button>
      </div>
      {error && <p className="field-error" role="alert">{error}</p>}
      <div className="actions">
        <button type="button" className="btn" onClick={onCancel}>{t("photo_editor.cancel", "Cancel")}</button>
        <button type="button" className="btn primary" disabled={busy} onClick={() => void done()}>{doneLabel}</button>
      </div>
    </FullScreen>
  );
}

interface Waiting {
  id: number;
  file: File;
  settle(file: File | null): void;
}

/**
 * Photos picked together are edited one after another: `edit` answers the
 * photo to send, or null when the member cancelled it.
 */
export function usePhotoEditor(doneLabel: string): { edit(file: File): Promise<File | null>; editor: ReactNode } {
  const [current, setCurrent] = useState<Waiting | null>(null);
  const open = useRef<Waiting | null>(null);
  const queue = useRef<Waiting[]>([]);
  const count = useRef(0);
  const next = useCallback(() => {
    open.current = queue.current.shift() ?? null;
    setCurrent(open.current);
  }, []);
  useEffect(() => () => {
    for (const waiting of [open.current, ...queue.current]) waiting?.settle(null);
    queue.current = [];
  }, []);
  const edit = useCallback((file: File) => new Promise<File | null>((resolve) => {
    queue.current.push({ id: ++count.current, file, settle: resolve });
    if (!open.current) next();
  }), [next]);
  const settle = (file: File | null) => {
    current?.settle(file);
    next();
  };
  const editor = current
    ? <PhotoEditor key={current.id} file={current.file} doneLabel={doneLabel}
      onDone={settle} onCancel={() => settle(null)} />
    : null;
  return { edit, editor };
}
