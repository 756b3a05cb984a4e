import { useRef, useState, type SyntheticEvent } from "react";
import { useTranslation } from "react-i18next";
import { clockText } from "../../api/chatApi";
import { voiceLengthSeconds } from "./voicePlayback";

// A voice message's player: play or pause, the position on a slider, and the
// time played next to the message's length. The engine's own controls would
// show the header's duration, which a sliced recording gets wrong.

const NOT_KNOWN = "--:--";

export function VoicePlayer({ src, recordedMs, onError }: {
  src: string | undefined;
  /** The `length` the message carries, in milliseconds. */
  recordedMs: unknown;
  onError(e: { currentTarget: HTMLMediaElement }): void;
}) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement>(null);
  const [duration, setDuration] = useState(Number.NaN);
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState(false);
  const length = voiceLengthSeconds(duration, recordedMs);
  // The engine may play on past a duration it got wrong; the slider stops at the length.
  const shown = length === null ? position : Math.min(position, length);

  const toggle = () => {
    const element = audio.current;
    if (!element) return;
    if (element.paused) void element.play().catch(() => undefined);
    else element.pause();
  };
  const seek = (seconds: number) => {
    const element = audio.current;
    if (!element) return;
    element.currentTime = seconds;
    setPosition(seconds);
  };
  const readDuration = (e: SyntheticEvent<HTMLAudioElement>) => setDuration(e.currentTarget.duration);

  return (
    <div className="voice-player" role="group" aria-label={t("chat.voice_message", "Voice message")}
      data-length-ms={length === null ? undefined : Math.round(length * 1000)}>
      <audio ref={audio} className="message-media" src={src} preload="metadata" onError={onError}
        onLoadedMetadata={readDuration} onDurationChange={readDuration}
        onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
        onPlay={() => setPlaying(true)} onPause={() => setPlaying(false)} onEnded={() => setPlaying(false)} />
      <button type="button" className="btn voice-toggle" aria-pressed={playing} onClick={toggle}>
        {playing ? t("chat.voice_pause", "Pause") : t("chat.voice_play", "Play")}
      </button>
      <input type="range" className="voice-position" min={0} max={length ?? 0} step={0.1} value={shown} disabled={length === null}
        aria-label={t("chat.voice_position", "Playback position")} onChange={(e) => seek(Number(e.currentTarget.value))} />
      <span className="voice-time">{clockText(shown)} / {length === null ? NOT_KNOWN : clockText(Math.round(length))}</span>
    </div>
  );
}
