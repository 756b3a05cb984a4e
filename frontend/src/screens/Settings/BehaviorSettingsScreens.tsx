import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ScreenFrame } from "../../components/FullScreen";
import type { Preferences } from "../../lib/preferences";
import { readKey, readSwitch, removeKey, writeKey } from "../../lib/storage";
import { usePreferences } from "../../state/PreferencesProvider";
import { SelectRow, SwitchRow } from "./components/SettingRows";

// The device's behaviour settings: what asks first, how chats respond to
// keys and gestures, and which optional sections the page shows.

/** A stored "don't ask again", read and written as "ask first". */
function useAskFirst(key: string): [boolean, (ask: boolean) => void] {
  const [ask, setAsk] = useState(() => readKey(key) !== "true");
  return [ask, (next) => {
    if (next) removeKey(key);
    else writeKey(key, "true");
    setAsk(next);
  }];
}

function useSwitchKey(key: string, onChange?: () => void): [boolean, (on: boolean) => void] {
  const [on, setOn] = useState(() => readSwitch(key));
  return [on, (next) => {
    writeKey(key, next ? "true" : "false");
    setOn(next);
    onChange?.();
  }];
}

export function BehaviorSettingsScreen() {
  const { t } = useTranslation();
  const prefs = usePreferences();
  const [askBlock, setAskBlock] = useAskFirst("profile_skip_block_confirm");
  const [askDelete, setAskDelete] = useAskFirst("chat_skip_delete_conversation_confirm");
  const [askLink, setAskLink] = useAskFirst("chat_skip_link_open_confirm");
  const [haptics, setHaptics] = useSwitchKey("qv-haptics-enabled");
  const set = (update: Partial<Preferences>) => void prefs.setPreferences(update);
  return (
    <ScreenFrame title={t("settings.behavior", "Behavior")}>
      <section className="list" aria-label={t("settings_behavior.confirm_title", "Ask before")}>
        <SwitchRow label={t("settings_behavior.ask_block", "Ask before blocking someone")} checked={askBlock} onChange={setAskBlock} />
        <SwitchRow label={t("settings_behavior.ask_delete", "Ask before deleting a chat")} checked={askDelete} onChange={setAskDelete} />
        <SwitchRow label={t("settings_behavior.ask_link", "Ask before opening links from chats")} checked={askLink} onChange={setAskLink} />
      </section>
      <section className="list" aria-label={t("settings_behavior.chat_title", "Chats")}>
        <SwitchRow label={t("settings_behavior.enter_to_send", "Enter sends a message")} checked={prefs.enterToSend} onChange={(v) => set({ enterToSend: v })} />
        <SwitchRow label={t("settings_behavior.compact_composer", "Compact message box")} checked={prefs.compactComposer} onChange={(v) => set({ compactComposer: v })} />
        <SwitchRow label={t("settings_behavior.swipe_actions", "Swipe actions on chat rows")} checked={prefs.chatRowSwipeActions} onChange={(v) => set({ chatRowSwipeActions: v })} />
        <SelectRow label={t("settings_behavior.swipe_reply", "Swipe to reply")} value={prefs.swipeToReplyDirection}
          options={[
            { value: "right", label: t("settings_behavior.swipe_right", "Right") },
            { value: "left", label: t("settings_behavior.swipe_left", "Left") },
            { value: "outward", label: t("settings_behavior.swipe_outward", "Outward") },
            { value: "inward", label: t("settings_behavior.swipe_inward", "Inward") },
          ]}
          onChange={(v) => set({ swipeToReplyDirection: v })} />
        <SelectRow label={t("settings_behavior.phrase_gesture", "Send a saved phrase with")} value={prefs.savedPhraseSendGesture}
          options={[
            { value: "off", label: t("settings_behavior.phrase_off", "Insert it only") },
            { value: "tap", label: t("settings_behavior.phrase_tap", "A tap") },
            { value: "longPress", label: t("settings_behavior.phrase_long", "A long press") },
          ]}
          onChange={(v) => set({ savedPhraseSendGesture: v })} />
      </section>
      <section className="list" aria-label={t("settings_behavior.general_title", "General")}>
        <SelectRow label={t("settings_behavior.double_tap", "Double tap on a profile")} value={prefs.doubleTapAction}
          options={[{ value: "tap", label: t("settings_behavior.double_tap_tap", "Sends a tap") }, { value: "chat", label: t("settings_behavior.double_tap_chat", "Opens the chat") }]}
          onChange={(v) => set({ doubleTapAction: v })} />
        <SelectRow label={t("settings_behavior.offline_profiles", "Offline profiles")} value={prefs.offlineProfilesHours}
          options={[
            { value: "default", label: t("settings_behavior.offline_default", "As the service decides") },
            { value: "2", label: t("settings_behavior.offline_2h", "2 hours") },
            { value: "24", label: t("settings_behavior.offline_24h", "24 hours") },
            { value: "168", label: t("settings_behavior.offline_7d", "7 days") },
          ]}
          onChange={(v) => set({ offlineProfilesHours: v })} />
        <SwitchRow label={t("settings_behavior.last_online", "Show last-online times")} checked={prefs.showLastOnline} onChange={(v) => set({ showLastOnline: v })} />
        <SwitchRow label={t("settings_behavior.keep_screen_on", "Keep the screen on")} checked={prefs.keepScreenOn} onChange={(v) => set({ keepScreenOn: v })} />
        <SwitchRow label={t("settings_behavior.haptics", "Vibrate on actions")} checked={haptics} onChange={setHaptics} />
      </section>
    </ScreenFrame>
  );
}

export const SEXUAL_HEALTH_SWITCH = "qv-show-sexual-health";
export const SEXUAL_HEALTH_CHANGED_EVENT = "qv-sexual-health-visibility-changed";

export function OptionalFeaturesScreen({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const { t } = useTranslation();
  // The navigation is built once, so these two take effect with a reload.
  const [rightNow, setRightNow] = useSwitchKey("qv-show-right-now", reload);
  const [interest, setInterest] = useSwitchKey("qv-show-interest", reload);
  const [health, setHealth] = useSwitchKey(SEXUAL_HEALTH_SWITCH, () => window.dispatchEvent(new Event(SEXUAL_HEALTH_CHANGED_EVENT)));
  return (
    <ScreenFrame title={t("settings.optional_features", "Optional Features")}>
      <section className="list">
        <SwitchRow label={t("settings.optional.right_now", "Now")} hint={t("settings.optional.right_now_hint", "Posts of people looking right now, and cruising spots.")}
          checked={rightNow} onChange={setRightNow} />
        <SwitchRow label={t("settings.optional.interest", "Interest")} hint={t("settings.optional.interest_hint", "Taps and profile views.")}
          checked={interest} onChange={setInterest} />
        <SwitchRow label={t("settings.optional.sexual_health", "Sexual Health")} hint={t("settings.optional.sexual_health_hint", "PrEP tracking, tests and appointments.")}
          checked={health} onChange={setHealth} />
      </section>
    </ScreenFrame>
  );
}
