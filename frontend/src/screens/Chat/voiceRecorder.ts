import { useCallback, useEffect, useRef, useState } from "react";
import { translate } from "../../app/i18n";
import { patchWebmDuration } from "../../lib/media/webmDuration";

// Recording a voice message: one channel at 22,050 Hz, the first container
// the recorder supports, stopping by itself after a minute.

const TYPES = ["audio/mp4", "audio/aac", "audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus"];
const MAX_MS = 60_000;
const MIN_MS = 500;

export interface Recording {
  blob: Blob;
  lengthMs: number;
}

function microphoneError(error: unknown): string {
  const name = (error as { name?: string })?.name;
  if (name === "NotFoundError" || name === "OverconstrainedError") return translate("voice.no_microphone", "No microphone found.");
  if (name === "NotAllowedError" || name === "SecurityError") return translate("voice.denied", "Microphone access denied.");
  return translate("voice.failed", "Could not access microphone.");
}

/** The finished recording, or the text of why there is none. */
export async function finishRecording(chunks: Blob[], type: string, lengthMs: number): Promise<Recording | string> {
  const blob = new Blob(chunks, { type });
  if (blob.size === 0) return translate("voice.no_data", "No audio data captured.");
  if (lengthMs < MIN_MS) return translate("voice.too_short", "Recording too short.");
  if (!type.includes("webm")) return { blob, lengthMs };
  // Recorders leave a WebM's duration unset; players then show no length.
  const patched = patchWebmDuration(new Uint8Array(await blob.arrayBuffer()), lengthMs);
  return { blob: new Blob([patched as BlobPart], { type }), lengthMs };
}

export function useVoiceRecorder(onDone: (recording: Recording) => void, onError: (text: string) => void) {
  const [recording, setRecording] = useState(false);
  const recorder = useRef<MediaRecorder | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stop = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (recorder.current?.state === "recording") recorder.current.stop();
  }, []);
  useEffect(() => stop, [stop]);

  const start = useCallback(async () => {
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, sampleRate: 22_050, echoCancellation: true, noiseSuppression: true },
      });
    } catch (error) {
      onError(microphoneError(error));
      return;
    }
    const type = TYPES.find((t) => MediaRecorder.isTypeSupported(t));
    const media = new MediaRecorder(stream, { ...(type ? { mimeType: type } : {}), audioBitsPerSecond: 32_000 });
    const chunks: Blob[] = [];
    const startedAt = performance.now();
    media.ondataavailable = (e) => { if (e.data.size > 0) chunks.push(e.data); };
    media.onstop = () => {
      for (const track of stream.getTracks()) track.stop();
      setRecording(false);
      recorder.current = null;
      const lengthMs = Math.round(performance.now() - startedAt);
      void finishRecording(chunks, media.mimeType || type || "", lengthMs).then((result) => {
        if (typeof result === "string") onError(result);
        else onDone(result);
      });
    };
    recorder.current = media;
    media.start(100);
    setRecording(true);
    timer.current = setTimeout(stop, MAX_MS);
  }, [onDone, onError, stop]);

  return { recording, start, stop };
}
