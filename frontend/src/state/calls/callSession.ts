// One call's room: joining with the service's token, publishing the
// microphone and (by choice) the camera, and reporting the other member's
// tracks. The room client library is loaded on first use, as its own
// chunk; the session needs only the part of its room described below.

export type Facing = "user" | "environment";

/** What the session needs of a media track of the room client. */
export interface RoomTrack {
  kind: string;
  attach(): HTMLMediaElement;
  detach(): HTMLMediaElement[];
  restartTrack?(options: { facingMode: Facing }): Promise<void>;
}

export interface RoomPublication {
  kind?: string;
  track?: RoomTrack;
}

/** The part of the room client's room the session uses. */
export interface RoomLike {
  connect(url: string, token: string): Promise<void>;
  disconnect(): Promise<void>;
  on(event: string, listener: (...args: unknown[]) => void): unknown;
  remoteParticipants: Map<string, unknown>;
  localParticipant: {
    setMicrophoneEnabled(enabled: boolean): Promise<unknown>;
    setCameraEnabled(enabled: boolean, options?: { facingMode: Facing }): Promise<unknown>;
    getTrackPublication(source: string): RoomPublication | undefined;
  };
}

export type RoomFactory = () => Promise<RoomLike>;

/** The room client library's room, with adaptive streaming and dynamic simulcast. */
export const livekitRoom: RoomFactory = async () => {
  const { Room } = await import("livekit-client");
  return new Room({ adaptiveStream: true, dynacast: true }) as unknown as RoomLike;
};

// The room client's event and source names the session listens to.
const EVENTS = {
  participantConnected: "participantConnected",
  participantDisconnected: "participantDisconnected",
  trackSubscribed: "trackSubscribed",
  trackMuted: "trackMuted",
  trackUnmuted: "trackUnmuted",
} as const;
const CAMERA_SOURCE = "camera";

/** A track shown in a container: one media element, sized to cover it. */
export class TrackPlayer {
  private element: HTMLMediaElement | null = null;
  constructor(readonly track: RoomTrack) {}

  attachTo(container: HTMLElement): void {
    this.element?.remove();
    const element = this.track.attach();
    element.style.width = "100%";
    element.style.height = "100%";
    element.style.objectFit = "cover";
    container.replaceChildren(element);
    this.element = element;
  }

  get playing(): boolean {
    return this.element?.isConnected ?? false;
  }
}

export interface CallSessionHandlers {
  onRemoteVideo(player: TrackPlayer): void;
  onRemoteJoined(): void;
  onRemoteLeft?(): void;
  onRemoteCameraMuted(muted: boolean): void;
  onLocalMediaFailure(kind: "microphone" | "camera"): void;
  log?(message: string, error?: unknown): void;
}

export class CallSession {
  private room: RoomLike | null = null;
  private left = false;
  private localVideo: TrackPlayer | null = null;
  private facing: Facing;

  constructor(
    readonly url: string,
    private readonly handlers: CallSessionHandlers,
    facing: Facing = "user",
    private readonly createRoom: RoomFactory = livekitRoom,
  ) {
    this.facing = facing;
  }

  private async roomOf(): Promise<RoomLike> {
    if (this.room) return this.room;
    const room = await this.createRoom();
    const isVideo = (track: unknown) => (track as RoomTrack | undefined)?.kind === "video";
    room.on(EVENTS.participantConnected, () => this.handlers.onRemoteJoined());
    room.on(EVENTS.participantDisconnected, () => this.handlers.onRemoteLeft?.());
    room.on(EVENTS.trackSubscribed, (track) => {
      this.handlers.onRemoteJoined();
      const t = track as RoomTrack;
      if (t.kind === "video") {
        this.handlers.onRemoteVideo(new TrackPlayer(t));
        this.handlers.onRemoteCameraMuted(false);
      } else if (t.kind === "audio") {
        // Heard at once; the element needs no place on the page.
        void t.attach().play?.()?.catch?.(() => undefined);
      }
    });
    const mutedEvent = (muted: boolean) => (publication: unknown, participant: unknown) => {
      const p = publication as RoomPublication;
      const remote = participant !== room.localParticipant;
      if (remote && (p.kind === "video" || isVideo(p.track))) this.handlers.onRemoteCameraMuted(muted);
    };
    room.on(EVENTS.trackMuted, mutedEvent(true));
    room.on(EVENTS.trackUnmuted, mutedEvent(false));
    this.room = room;
    return room;
  }

  async join(_channelId: string, token: string, _userId: string, cameraOn: boolean): Promise<void> {
    const room = await this.roomOf();
    await room.connect(this.url, token);
    if (this.left) {
      await room.disconnect().catch(() => undefined);
      return;
    }
    if (room.remoteParticipants.size > 0) this.handlers.onRemoteJoined();
    try {
      await room.localParticipant.setMicrophoneEnabled(true);
    } catch (error) {
      this.handlers.log?.("[video-call] enabling the microphone failed", error);
      this.handlers.onLocalMediaFailure("microphone");
    }
    if (cameraOn) {
      try {
        await room.localParticipant.setCameraEnabled(true, { facingMode: this.facing });
      } catch (error) {
        this.handlers.log?.("[video-call] enabling the camera failed", error);
        this.handlers.onLocalMediaFailure("camera");
      }
    }
  }

  getLocalVideoTrack(): TrackPlayer | null {
    const track = this.room?.localParticipant.getTrackPublication(CAMERA_SOURCE)?.track;
    if (!track) return null;
    if (this.localVideo?.track !== track) this.localVideo = new TrackPlayer(track);
    return this.localVideo;
  }

  /** The room keeps its connection; the token counts for the next reconnection. */
  renewToken(_token: string): void {}

  async setMicMuted(muted: boolean): Promise<void> {
    try {
      await this.room?.localParticipant.setMicrophoneEnabled(!muted);
    } catch (error) {
      this.handlers.log?.("[video-call] toggling the microphone failed", error);
    }
  }

  async setCameraMuted(muted: boolean): Promise<void> {
    await this.room?.localParticipant.setCameraEnabled(!muted, { facingMode: this.facing });
  }

  async switchCamera(): Promise<Facing> {
    this.facing = this.facing === "user" ? "environment" : "user";
    await this.room?.localParticipant.getTrackPublication(CAMERA_SOURCE)?.track?.restartTrack?.({ facingMode: this.facing });
    return this.facing;
  }

  async leave(): Promise<void> {
    this.left = true;
    this.localVideo = null;
    try {
      await this.room?.disconnect();
    } catch (error) {
      this.handlers.log?.("[video-call] leaving the room failed", error);
    }
  }
}
