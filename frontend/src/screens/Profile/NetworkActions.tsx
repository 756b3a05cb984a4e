import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import type { NetworkStatus } from "../../api/networkApi";
import type { ListedProfile } from "../../api/profileApi";
import { showToast } from "../../app/toasts";
import { logger } from "../../state/logger";
import { changeLink, changePartner, type PairChange } from "../../state/profileNetwork";

// The buttons that change a friendship link or a partnership, on a profile
// and in the member's own list; a refused change shows the service's text.

/** A maker of buttons that each run one change of the pair with `id`, one at a time. */
function useChangeButtons(change: typeof changeLink, id: string) {
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const run = async (kind: PairChange) => {
    setBusy(true);
    try {
      await change(client, id, kind);
    } catch (error) {
      logger.warn("[profile-network] change failed", error);
      showToast(error instanceof Error ? error.message : String(error));
    } finally {
      setBusy(false);
    }
  };
  return (kind: PairChange, label: string) => (
    <button key={label} className={kind === "request" ? "btn secondary" : "btn ghost"} type="button" disabled={busy} onClick={() => void run(kind)}>{label}</button>
  );
}

export function linkStatusText(t: ReturnType<typeof useTranslation>["t"], status: NetworkStatus): string {
  switch (status) {
    case "pending_outgoing": return t("profile_network.link_pending_outgoing", "Friend request sent");
    case "pending_incoming": return t("profile_network.link_pending_incoming", "Wants to be your friend");
    case "accepted": return t("profile_network.link_accepted", "You are friends");
    default: return t("profile_network.link_none", "Not friends");
  }
}

export function LinkActions({ id, status }: { id: string; status: NetworkStatus }) {
  const { t } = useTranslation();
  const button = useChangeButtons(changeLink, id);
  switch (status) {
    case "pending_outgoing": return button("remove", t("profile_network.withdraw", "Withdraw request"));
    case "pending_incoming": return <>{button("request", t("profile_network.accept", "Accept"))}{button("remove", t("profile_network.decline", "Decline"))}</>;
    case "accepted": return button("remove", t("profile_network.link_remove", "Remove friend"));
    default: return button("request", t("profile_network.link_request", "Add as friend"));
  }
}

/** Ask, withdraw or end: `partner` and `outgoing` as the profile's partner state gives them. */
export function PartnerActions({ id, partner, outgoing, self }: { id: string; partner: ListedProfile | null; outgoing: ListedProfile | null; self: string | null }) {
  const { t } = useTranslation();
  const button = useChangeButtons(changePartner, id);
  if (partner && (partner.profileId === id || partner.profileId === self)) return button("remove", t("profile_network.partner_end", "End partnership"));
  if (outgoing?.profileId === id) return button("remove", t("profile_network.withdraw", "Withdraw request"));
  // Someone with a partner can be asked by nobody else.
  if (partner) return null;
  return button("request", t("profile_network.partner_request", "Ask to be partners"));
}

export function ProfileName({ profile }: { profile: ListedProfile }) {
  const { t } = useTranslation();
  return <Link to={`/profile/${encodeURIComponent(profile.profileId)}`}>{profile.displayName ?? t("profile.title", "Profile")}</Link>;
}
