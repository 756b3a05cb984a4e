import { useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { showToast } from "../../app/toasts";
import { useAssignmentOn } from "../../state/assignments";
import { useSessionStatus } from "../../state/SessionProvider";
import { setPersonallyKnown, useProfileLinksQuery, useProfilePartnerQuery, useReputationQuery } from "../../state/profileNetwork";
import { LinkActions, linkStatusText, PartnerActions, ProfileName } from "./NetworkActions";

// Another profile's place in the member's network: how many know them
// personally (and whether the member does), the friendship between the two
// with the profile's friends, and the profile's partner.

export function ProfileNetwork({ id }: { id: string }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const { userId } = useSessionStatus();
  const reputationOn = useAssignmentOn("profile-reputation");
  const reputation = useReputationQuery(id, reputationOn);
  const links = useProfileLinksQuery(id);
  const partner = useProfilePartnerQuery(id);
  const knownByMe = reputation.data?.knownByMe === true;
  const failed = (error: Error | null) => <span className="field-error" role="alert">{error?.message}</span>;

  const toggleKnown = () => setPersonallyKnown(client, id, !knownByMe).catch((error: unknown) =>
    showToast(error instanceof Error ? error.message : String(error)));

  const theirPartner = partner.data?.partner ?? null;
  return (
    <section className="profile-network" aria-label={t("profile_network.title", "Connections")}>
      <h2>{t("profile_network.title", "Connections")}</h2>
      <dl className="profile-facts">
        {reputationOn && (
          <>
            <dt>{t("profile_network.known_by", "Known personally by")}</dt>
            <dd data-fact="known-by">{reputation.isError ? failed(reputation.error) : reputation.data?.knownByCount}</dd>
          </>
        )}
        <dt>{t("profile_network.friendship", "Friendship")}</dt>
        <dd data-fact="friendship">{links.isError ? failed(links.error) : links.data && linkStatusText(t, links.data.status)}</dd>
        <dt>{t("profile_network.partner", "Partner")}</dt>
        <dd data-fact="partner">
          {partner.isError ? failed(partner.error)
            : theirPartner ? (theirPartner.profileId === userId ? t("profile_network.partner_you", "You") : <ProfileName profile={theirPartner} />)
            : partner.data && t("profile_network.partner_none", "None")}
        </dd>
      </dl>
      <div className="field-row">
        {reputationOn && reputation.isSuccess && (
          <button className="btn secondary" type="button" aria-pressed={knownByMe} onClick={() => void toggleKnown()}>
            {t("profile_network.i_know", "I know them personally")}
          </button>
        )}
        {links.isSuccess && <LinkActions id={id} status={links.data.status} />}
        {partner.isSuccess && <PartnerActions id={id} partner={theirPartner} outgoing={partner.data.outgoing} self={userId} />}
      </div>
      {links.data && links.data.friends.length > 0 && (
        <>
          <h3>{t("profile_network.friends", "Friends")}</h3>
          <ul className="profile-friends">
            {links.data.friends.map((friend) => <li key={friend.profileId} data-profile={friend.profileId}><ProfileName profile={friend} /></li>)}
          </ul>
        </>
      )}
    </section>
  );
}
