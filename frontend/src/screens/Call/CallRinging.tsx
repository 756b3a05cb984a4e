// The ringing view of the call overlay: the other member's picture inside a
// pulsing ring, their name and whether the call is coming in or going out.

export interface CallRingingProps {
  displayName: string;
  /** The address of the other member's picture, when they have one. */
  picture: string | null;
  incoming: boolean;
  t: (key: string, text: string) => string;
}

export function CallRinging({ displayName, picture, incoming, t }: CallRingingProps) {
  return (
    <div className="call-ringing">
      <div className="call-avatar">
        <span className="call-ring" aria-hidden="true" />
        {picture
          ? <img className="call-picture" src={picture} alt="" draggable={false} />
          : <span className="call-picture call-initial" aria-hidden="true">{displayName.trim().charAt(0).toUpperCase()}</span>}
      </div>
      <h2>{displayName}</h2>
      <p>{incoming ? t("video_call.incoming", "Incoming video call") : t("video_call.calling", "Calling...")}</p>
    </div>
  );
}
