import { useTranslation } from "react-i18next";
import { ProfileName, LinkActions, linkStatusText, PartnerActions } from "../Profile/NetworkActions";
import { useSessionStatus } from "../../state/SessionProvider";
import { useMyLinksQuery, useMyPartnerQuery } from "../../state/profileNetwork";

// "Connections" in the profile editor: the member's partner (or the partner
// request still open) and friendship links, pending ones included, each
// with what can be done with it.

export function ConnectionsSection() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const links = useMyLinksQuery();
  const partner = useMyPartnerQuery();
  const mine = partner.data?.partner ?? null;
  const asked = partner.data?.outgoing ?? null;
  return (
    <section className="list" aria-label={t("profile_network.title", "Connections")}>
      <h2>{t("profile_network.title", "Connections")}</h2>
      <h3>{t("profile_network.partner", "Partner")}</h3>
      {partner.isError && <p className="field-error" role="alert">{partner.error.message}</p>}
      {partner.isSuccess && (
        <ul aria-label={t("profile_network.partner", "Partner")}>
          {mine && (
            <li className="row" data-profile={mine.profileId}>
              <ProfileName profile={mine} />
              <PartnerActions id={mine.profileId} partner={mine} outgoing={null} self={userId} />
            </li>
          )}
          {asked && (
            <li className="row" data-profile={asked.profileId}>
              <ProfileName profile={asked} />
              <span>{t("profile_network.partner_pending", "Partner request sent")}</span>
              <PartnerActions id={asked.profileId} partner={null} outgoing={asked} self={userId} />
            </li>
          )}
          {!mine && !asked && <li>{t("profile_network.partner_none", "None")}</li>}
        </ul>
      )}
      <h3>{t("profile_network.friends", "Friends")}</h3>
      {links.isError && <p className="field-error" role="alert">{links.error.message}</p>}
      {links.isSuccess && links.data.length === 0 && <p className="screen-empty">{t("profile_network.no_friends", "No friends yet.")}</p>}
      {links.isSuccess && links.data.length > 0 && (
        <ul aria-label={t("profile_network.friends", "Friends")}>
          {links.data.map((link) => (
            <li key={link.profileId} className="row" data-profile={link.profileId}>
              <ProfileName profile={link} />
              <span>{linkStatusText(t, link.status)}</span>
              <LinkActions id={link.profileId} status={link.status} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
