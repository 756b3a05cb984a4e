import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useDialogFocus } from "../components/useDialogFocus";
import { unlocksDeveloperMode } from "../lib/developerUnlock";
import { vibrate } from "../lib/haptics";
import type { Preferences } from "../lib/preferences";

// Full-window moments: the start of a Right Now session and the developer
// mode unlock. Both close by themselves or on a click, with a short exit.

export const RIGHT_NOW_STARTED_EVENT = "qv:right-now-session-started";
export const DEVELOPER_UNLOCKED_EVENT = "qv:developer-mode-unlocked";
const EXIT_MS = 280;

type Kind = "right-now" | "developer";
const SHOWN_MS: Record<Kind, number> = { "right-now": 2800, developer: 10_000 };

/** After a tap was sent: a tap of the unlock type to a designated profile turns developer mode on. */
export async function noteTapSent(
  profileId: string, tapType: number, setPreferences: (update: Partial<Preferences>) => Promise<void>,
): Promise<void> {
  if (!(await unlocksDeveloperMode(profileId, tapType))) return;
  await setPreferences({ developerMode: true });
  window.dispatchEvent(new Event(DEVELOPER_UNLOCKED_EVENT));
}

export function CelebrationOverlays() {
  const [kind, setKind] = useState<Kind | null>(null);
  const [leaving, setLeaving] = useState(false);

  useEffect(() => {
    const rightNow = () => {
      setLeaving(false);
      setKind("right-now");
      vibrate();
    };
    const developer = () => {
      setLeaving(false);
      setKind("developer");
    };
    window.addEventListener(RIGHT_NOW_STARTED_EVENT, rightNow);
    window.addEventListener(DEVELOPER_UNLOCKED_EVENT, developer);
    return () => {
      window.removeEventListener(RIGHT_NOW_STARTED_EVENT, rightNow);
      window.removeEventListener(DEVELOPER_UNLOCKED_EVENT, developer);
    };
  }, []);

  useEffect(() => {
    if (!kind) return;
    if (leaving) {
      const gone = setTimeout(() => {
        setKind(null);
        setLeaving(false);
      }, EXIT_MS);
      return () => clearTimeout(gone);
    }
    const close = setTimeout(() => setLeaving(true), SHOWN_MS[kind]);
    return () => clearTimeout(close);
  }, [kind, leaving]);

  if (!kind) return null;
  return <Celebration kind={kind} leaving={leaving} onClose={() => setLeaving(true)} />;
}

// Its own component, so the focus moves in when it opens and goes back when it closes.
function Celebration({ kind, leaving, onClose }: { kind: Kind; leaving: boolean; onClose(): void }) {
  const { t } = useTranslation();
  const ref = useDialogFocus<HTMLDivElement>(onClose);
  const label = kind === "developer" ? "Sin Mode unlocked" : t("right_now.session_started", "Session started");
  return (
    <div ref={ref} className={`celebration${leaving ? " leaving" : ""}`} role="dialog" aria-label={label} tabIndex={-1} onClick={onClose}>
      {kind === "developer" ? (
        <div aria-hidden="true">
          <p className="celebration-big">Sin Mode</p>
          <p className="celebration-big">Unlocked</p>
          <p>You've been very, very bad. Developer Mode is now yours.</p>
        </div>
      ) : (
        <div>
          <h2>{t("right_now.title", "Right Now")}</h2>
          <p className="celebration-big">{t("right_now.session_started", "Session started")}</p>
          <p>{t("right_now.session_started_body", "You're out there now. Ready, willing and close by.")}</p>
        </div>
      )}
    </div>
  );
}
