import { showToast } from "../../app/toasts";
import { accountApi, serviceApi } from "../../native/useNativeBridge";
import { ensureLocalHealthMoved } from "../../state/localMoves";

// Pieces the sexual-health tabs share.

// Doses and encounters an older version kept here go to the service before the first read.
export const movedFirst = () => ensureLocalHealthMoved({
  setPrepScheme: async (prepScheme) => void (await serviceApi().updateMySettings({ health: { prepScheme } })),
  importSexualHealth: (records) => accountApi().importSexualHealth(records),
});
export const encountersKey = (user: string) => ["encounters", user] as const;
export const failed = (t: (k: string, d: string) => string) => showToast(t("common.try_again_failed", "That didn't work. Please try again."));

/** A "datetime-local" input's value for a time, and back. */
export const inputTime = (ms: number) => {
  const d = new Date(ms - new Date(ms).getTimezoneOffset() * 60_000);
  return d.toISOString().slice(0, 16);
};
export const fromInputTime = (text: string) => new Date(text).getTime();

/** Where the chat's "We just hooked up" opens the history, for one conversation. */
export const hookedUpPath = (conversationId: string) => `/settings/sexual-health?tab=history&conversation=${encodeURIComponent(conversationId)}`;
