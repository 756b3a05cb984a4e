import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import type { ListedProfile } from "../../api/profileApi";
import { ScreenFrame } from "../../components/FullScreen";
import { profileApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";

// Settings "Blocked" and "Hidden Profiles": the profiles the member blocked
// or hid, each to take back, or all at once.

interface ListCalls {
  load(): Promise<ListedProfile[]>;
  release(id: string): Promise<void>;
  releaseAll(): Promise<void>;
}

function ProfileList({ title, empty, releaseLabel, releaseAllLabel, calls }: {
  title: string; empty: string; releaseLabel: string; releaseAllLabel: string; calls: ListCalls;
}) {
  const { t } = useTranslation();
  const [items, setItems] = useState<ListedProfile[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    try {
      setItems(await calls.load());
      setError(null);
    } catch (e) {
      logger.warn("[settings] loading a profile list failed", e);
      setError(e instanceof Error ? e.message : String(e));
    }
  }, [calls]);
  useEffect(() => void reload(), [reload]);
  const act = async (work: () => Promise<void>) => {
    try {
      await work();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
    await reload();
  };
  return (
    <ScreenFrame title={title}>
      {error && <p className="field-error" role="alert">{error}</p>}
      {items === null && !error && <p className="screen-empty">{t("settings_lists.loading", "Loading…")}</p>}
      {items?.length === 0 && <p className="screen-empty">{empty}</p>}
      {items && items.length > 0 && (
        <>
          <ul className="list" aria-label={title}>
            {items.map((item) => {
              const name = item.displayName ?? t("settings_lists.no_name", "Profile {{id}}", { id: item.profileId });
              return (
                <li key={item.profileId} className="row" data-profile={item.profileId}>
                  <Link to={`/profile/${item.profileId}`} className="row-main">{name}</Link>
                  <button className="btn ghost" type="button" aria-label={`${releaseLabel} ${name}`} onClick={() => void act(() => calls.release(item.profileId))}>
                    {releaseLabel}
                  </button>
                </li>
              );
            })}
          </ul>
          <button className="btn secondary" type="button" onClick={() => void act(calls.releaseAll)}>{releaseAllLabel}</button>
        </>
      )}
    </ScreenFrame>
  );
}

const BLOCKED: ListCalls = {
  load: () => profileApi().getBlocks(),
  release: (id) => profileApi().unblockProfile(id),
  releaseAll: () => profileApi().unblockAllProfiles(),
};

const HIDDEN: ListCalls = {
  load: () => profileApi().getHiddenProfiles(),
  release: (id) => profileApi().unhideProfile(id),
  releaseAll: () => profileApi().unhideAllProfiles(),
};

export function BlockedSettingsScreen() {
  const { t } = useTranslation();
  return (
    <ProfileList title={t("settings.blocked", "Blocked")} empty={t("settings_blocked.empty", "You haven't blocked anyone.")}
      releaseLabel={t("settings_blocked.unblock", "Unblock")} releaseAllLabel={t("settings_blocked.unblock_all", "Unblock all")} calls={BLOCKED} />
  );
}

export function HiddenSettingsScreen() {
  const { t } = useTranslation();
  return (
    <ProfileList title={t("settings.hidden", "Hidden Profiles")} empty={t("settings_hidden.empty", "You haven't hidden anyone.")}
      releaseLabel={t("settings_hidden.unhide", "Unhide")} releaseAllLabel={t("settings_hidden.unhide_all", "Unhide all")} calls={HIDDEN} />
  );
}
