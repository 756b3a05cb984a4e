import { useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { useTranslation } from "react-i18next";
import { queryKeys } from "../../api/queries";
import type { MySettings } from "../../api/serviceApi";
import { showToast } from "../../app/toasts";
import { isProblem } from "../../lib/errors";
import { nativeLayer } from "../../native/nativeLayer";
import { serviceApi } from "../../native/useNativeBridge";

// A change of the member's service settings: shown at once, sent as only the
// changed sections, and taken back when the service refuses it.

type Sections = { [section: string]: Record<string, unknown> };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The settings with the changed fields laid over them, section by section. */
export function withChange(settings: MySettings | undefined, change: Sections): MySettings {
  const out: Record<string, unknown> = { ...(settings ?? {}) };
  for (const [section, fields] of Object.entries(change)) out[section] = { ...(isRecord(out[section]) ? out[section] : {}), ...fields };
  return out as MySettings;
}

export function useSettingsChange() {
  const { t } = useTranslation();
  const client = useQueryClient();
  return useCallback(async (change: Sections): Promise<boolean> => {
    const key = queryKeys.settings();
    const before = client.getQueryData<MySettings>(key);
    const explicit = nativeLayer().explicitMedia;
    const explicitChange = change.privacy?.showExplicitMedia;
    const explicitBefore = before?.privacy?.showExplicitMedia === true;
    client.setQueryData(key, withChange(before, change));
    if (typeof explicitChange === "boolean") explicit.setShowFlag(explicitChange);
    try {
      const answer = await serviceApi().updateMySettings(change as Partial<MySettings>);
      if (answer) {
        client.setQueryData(key, answer);
        if (typeof answer.privacy?.showExplicitMedia === "boolean") explicit.setShowFlag(answer.privacy.showExplicitMedia);
      }
      // Picture addresses change with the explicit-media choice: nothing cached still holds.
      if (typeof explicitChange === "boolean") await client.invalidateQueries({ predicate: (q) => q.queryKey[0] !== key[0] });
      if (change.map) client.removeQueries({ queryKey: ["own-map-position"] });
      return true;
    } catch (error) {
      client.setQueryData(key, before);
      if (typeof explicitChange === "boolean") explicit.setShowFlag(explicitBefore);
      showToast(change.chat && isProblem(error, "feature_unavailable")
        ? t("settings.feature_unavailable", "This setting isn't available for your account.")
        : error instanceof Error ? error.message : t("settings.save_failed", "Failed to save profile"));
      return false;
    }
  }, [client, t]);
}
