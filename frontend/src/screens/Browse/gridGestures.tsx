import { useEffect, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useLocation } from "react-router";
import { directConversationId } from "../../api/profileApi";
import { showToast } from "../../app/toasts";
import { readKey, writeKey } from "../../lib/storage";
import { logger } from "../../state/logger";
import { usePreferences } from "../../state/PreferencesProvider";
import { useSessionStatus } from "../../state/SessionProvider";
import { sendTap } from "../../state/taps";

// A double click on a grid card does what the member chose (a tap of the
// chosen kind, or the chat); a single click opens the profile once it is
// clear that no second click follows.

export const GESTURES_INTRO_KEY = "qv-grid-gestures-intro-seen";
const SECOND_CLICK_MS = 250;

/** The click handler of each card. */
export function useCardClicks(): (profileId: string) => (event: MouseEvent<HTMLAnchorElement>) => void {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const { userId } = useSessionStatus();
  const { doubleTapAction, doubleTapTapType } = usePreferences();
  const pending = useRef<{ profileId: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  useEffect(() => () => {
    if (pending.current) clearTimeout(pending.current.timer);
  }, []);

  const openProfile = (profileId: string) => navigate(`/profile/${encodeURIComponent(profileId)}`, { state: { backgroundLocation: location } });
  const doubleTap = (profileId: string) => {
    if (doubleTapAction === "chat") {
      if (userId) navigate(`/chat/${encodeURIComponent(directConversationId(userId, profileId))}`);
      return;
    }
    sendTap(profileId, doubleTapTapType ?? 0).then(
      () => showToast(t("profile.tap_sent", "Tap sent")),
      (error) => {
        logger.warn("[grid] double-click tap failed", error);
        showToast(error instanceof Error && error.message ? error.message : String(error));
      });
  };

  return (profileId) => (event) => {
    // Modified clicks keep the link's own meaning; the keyboard's Enter (no click count) opens at once.
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    if (event.detail === 0) return void openProfile(profileId);
    const first = pending.current;
    if (first) clearTimeout(first.timer);
    pending.current = null;
    if (first?.profileId === profileId) return doubleTap(profileId);
    pending.current = { profileId, timer: setTimeout(() => {
      pending.current = null;
      openProfile(profileId);
    }, SECOND_CLICK_MS) };
  };
}

/** Tells once what a double click on a card does; the developer screen can ask for it again. */
export function GridGesturesIntro() {
  const { t } = useTranslation();
  const { doubleTapAction } = usePreferences();
  const [shown, setShown] = useState(() => readKey(GESTURES_INTRO_KEY) !== "true");
  if (!shown) return null;
  const close = () => {
    writeKey(GESTURES_INTRO_KEY, "true");
    setShown(false);
  };
  return (
    <section className="map-intro" role="note">
      <p>{doubleTapAction === "chat"
        ? t("browse_page.gestures_intro_chat", "Double-click a profile to open your chat with them. You can change this in Settings, Behavior.")
        : t("browse_page.gestures_intro_tap", "Double-click a profile to send a tap. You can change this in Settings, Behavior.")}</p>
      <div className="row">
        <button type="button" className="btn" onClick={close}>{t("common.ok", "OK")}</button>
      </div>
    </section>
  );
}
