import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import type { OutgoingMessage } from "../../data/chatRecords";
import { logger } from "../../state/logger";
import { showToast } from "../../app/toasts";
import { chatMessageFor, isPicture, isVideo, voiceMessageFor, type Reporter } from "../Media/sendMedia";
import { usePhotoEditor } from "../Media/PhotoEditor";
import { ATTACHMENT_LIMIT } from "../../lib/media/constants";
import { useUploadTiles } from "../Media/uploads";
import { UploadTiles } from "../Media/UploadTiles";
import { TrimEditor, type TrimmedPart } from "../Media/TrimEditor";
import { UploadCancelled } from "../../lib/media/mediaErrors";
import type { VideoPlan, VideoProbe } from "../../lib/media/videoPlan";
import { mediaApi, mediaPrep } from "../../native/useNativeBridge";
import { MediaDrawer } from "./MediaDrawer";
import { useVoiceRecorder, type Recording } from "./voiceRecorder";

// The composer's media buttons: a photo or video from a file, and a voice
// message from the microphone. Each upload shows a tile with its progress
// and, once the media is on the service, goes out as a message.

export function MediaComposer({ to, onSend }: { to: OutgoingMessage["to"] | null; onSend(payload: OutgoingMessage): Promise<void> }) {
  const { t } = useTranslation();
  const uploads = useUploadTiles();
  const photos = usePhotoEditor(t("photo_editor.send", "Send"));

  const [drawerOpen, setDrawerOpen] = useState(false);
  const [trimming, setTrimming] = useState<{ file: File; probe: VideoProbe; limitMs: number } | null>(null);

  const send = useCallback(async (name: string, kind: "photo" | "video" | "voice", make: (reporter: Reporter) => Promise<OutgoingMessage>) => {
    const tile = uploads.start(name, kind);
    try {
      const payload = await make(tile);
      tile.report({ phase: "uploading", percent: 96 });
      await onSend(payload);
      uploads.finish(tile.id);
    } catch (error) {
      if (error instanceof UploadCancelled) return;
      logger.warn("[chat] sending media failed", error);
      uploads.fail(tile.id, error instanceof Error ? error.message : t("chat.send_failed", "Failed to send"));
    }
  }, [onSend, t, uploads]);

  const onRecorded = useCallback((recording: Recording) => {
    if (!to) return;
    void send(t("chat.voice_message", "Voice message"), "voice", (reporter) => voiceMessageFor(recording.blob, recording.lengthMs, to, reporter));
  }, [send, t, to]);
  const voice = useVoiceRecorder(onRecorded, showToast);

  const sendVideo = (file: File, plan?: VideoPlan | null) => {
    if (to) void send(file.name, "video", (reporter) => chatMessageFor(file, to, reporter, plan));
  };

  // A video longer than the chat limit opens the editor to choose its part.
  const pickVideo = async (file: File) => {
    const [limitMs, prepared] = await Promise.all([mediaApi().getChatVideoMaxMs(), mediaPrep().probeVideo(file)]);
    if (prepared.probe && limitMs !== null && Number.isFinite(limitMs) && prepared.probe.durationMs > limitMs) {
      setTrimming({ file, probe: prepared.probe, limitMs });
      return;
    }
    sendVideo(file);
  };

  const trimmed = (parts: TrimmedPart[]) => {
    setTrimming(null);
    void (async () => {
      for (const part of parts) await send(part.file.name, "video", (reporter) => chatMessageFor(part.file, to!, reporter, part.plan));
    })();
  };

  // A photo opens the editor first; a cancelled one is not sent.
  const editPhoto = async (file: File) => {
    const edited = await photos.edit(file);
    if (edited && to) void send(edited.name, "photo", (reporter) => chatMessageFor(edited, to, reporter));
  };

  const pick = (files: FileList | null) => {
    if (!to) return;
    for (const file of Array.from(files ?? [])) {
      if (isVideo(file)) void pickVideo(file);
      else if (isPicture(file) && file.size <= ATTACHMENT_LIMIT) void editPhoto(file);
      else void send(file.name, "photo", (reporter) => chatMessageFor(file, to, reporter));
    }
  };

  return (
    <div className="media-composer">
      <UploadTiles tiles={uploads.tiles} onDismiss={uploads.dismiss} onCancel={uploads.cancel} />
      {photos.editor}
      {trimming && (
        <TrimEditor file={trimming.file} probe={trimming.probe} limitMs={trimming.limitMs} splitting
          onDone={trimmed} onCancel={() => setTrimming(null)} />
      )}
      <label className={to ? "btn" : "btn disabled"}>
        {t("chat.attach", "Photo or video")}
        <input type="file" accept="image/*,video/*" multiple hidden disabled={!to} aria-label={t("chat.attach", "Photo or video")}
          onChange={(e) => { pick(e.target.files); e.target.value = ""; }} />
      </label>
      <button type="button" className="btn" disabled={!to} aria-expanded={drawerOpen} onClick={() => setDrawerOpen((v) => !v)}>
        {t("drawer.title", "Drawer")}
      </button>
      <button type="button" className="btn" disabled={!to} aria-pressed={voice.recording}
        onClick={() => void (voice.recording ? voice.stop() : voice.start())}>
        {voice.recording ? t("chat.voice_stop", "Stop and send") : t("chat.voice_record", "Record voice")}
      </button>
      {drawerOpen && to && <MediaDrawer to={to} onSend={onSend} />}
    </div>
  );
}
