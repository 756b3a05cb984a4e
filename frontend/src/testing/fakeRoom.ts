import type { Facing, RoomLike, RoomPublication, RoomTrack } from "../state/calls/callSession";

// A room as the room client presents it, driven by the test: it records what
// the session asks of it and lets the test play the other member's side.

export class FakeTrack implements RoomTrack {
  restarts: Facing[] = [];
  constructor(readonly kind: "audio" | "video") {}
  attach(): HTMLMediaElement {
    return { style: {}, remove() {}, isConnected: false, play: () => Promise.resolve() } as unknown as HTMLMediaElement;
  }
  detach(): HTMLMediaElement[] {
    return [];
  }
  async restartTrack({ facingMode }: { facingMode: Facing }) {
    this.restarts.push(facingMode);
  }
}

export class FakeRoom implements RoomLike {
  connected: { url: string; token: string } | null = null;
  disconnects = 0;
  microphone: boolean[] = [];
  camera: { enabled: boolean; facingMode?: Facing }[] = [];
  failMicrophone = false;
  remoteParticipants = new Map<string, unknown>();
  private listeners = new Map<string, ((...args: unknown[]) => void)[]>();
  private cameraTrack: FakeTrack | null = null;
  /** Resolves a connect the test holds back. */
  holdConnect: Promise<void> | null = null;

  on(event: string, listener: (...args: unknown[]) => void) {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener]);
    return this;
  }

  emit(event: string, ...args: unknown[]) {
    for (const listener of this.listeners.get(event) ?? []) listener(...args);
  }

  async connect(url: string, token: string) {
    await this.holdConnect;
    this.connected = { url, token };
  }

  async disconnect() {
    this.disconnects++;
    this.connected = null;
  }

  localParticipant = {
    setMicrophoneEnabled: async (enabled: boolean) => {
      if (this.failMicrophone) throw new DOMException("Permission denied", "NotAllowedError");
      this.microphone.push(enabled);
    },
    setCameraEnabled: async (enabled: boolean, options?: { facingMode: Facing }) => {
      this.camera.push({ enabled, facingMode: options?.facingMode });
      this.cameraTrack ??= new FakeTrack("video");
    },
    getTrackPublication: (source: string): RoomPublication | undefined =>
      source === "camera" && this.cameraTrack ? { kind: "video", track: this.cameraTrack } : undefined,
  };

  /** The other member arrives and sends a camera picture. */
  remoteArrives() {
    this.remoteParticipants.set("other", {});
    this.emit("participantConnected", {});
    this.emit("trackSubscribed", new FakeTrack("video"), { kind: "video" }, {});
  }
}
