import { useTranslation } from "react-i18next";
import { Link, useLocation } from "react-router";
import type { BrowseCard } from "../../api/profileApi";
import { profileDistanceText, type DistanceRegion, type Units } from "../../lib/distance";
import { relativeTime } from "../../lib/timeFormat";
import { ProfilePicture } from "../../components/ProfilePicture";
import { useCardClicks } from "./gridGestures";

// The browse grid's cards: picture, name and age, distance (rough ones
// worded as such), and the marks for popular profiles, unread messages, the
// last chat and favourites.

export function CardGrid({ cards, units, region, now }: { cards: BrowseCard[]; units: Units; region: DistanceRegion; now: number }) {
  const { t, i18n } = useTranslation();
  const location = useLocation();
  const clicks = useCardClicks();
  return (
    <ul className="browse-grid" aria-label={t("browse_page.profiles", "Profiles")}>
      {cards.map((card) => {
        const name = card.displayName ?? t("browse_page.no_name", "No name");
        const distance = profileDistanceText(card, units, region, t);
        const online = card.onlineUntil !== null && card.onlineUntil > now;
        const lastChat = card.lastChatAt !== null
          ? t("browse_page.last_chat", "Last chat: {{time}}", {
            time: relativeTime(card.lastChatAt, now, { locale: i18n.language, justNow: t("browse_page.status_just_now", "Just now"), style: "short" }),
          })
          : null;
        return (
          <li key={card.id} className="browse-card" data-profile={card.id}>
            <Link to={`/profile/${card.id}`} state={{ backgroundLocation: location }} aria-label={name} onClick={clicks(card.id)}>
              <span className="browse-picture" aria-hidden="true">
                <ProfilePicture hash={card.primaryMediaHash} size="320x320" lazy placeholder={<span className="avatar">{name.charAt(0).toUpperCase()}</span>} />
              </span>
              <span className="browse-name">
                {online && <span className="online-dot" aria-label={t("browse_page.online", "Online")} />}
                {name}
                {card.age !== null && <span className="muted">, {card.age}</span>}
              </span>
              {distance !== null && <span className="browse-distance muted" data-approximate={card.distanceApproximate || undefined}><bdi>{distance}</bdi></span>}
              {card.isPopular && <span className="browse-popular" data-mark="popular">{t("browse_page.popular_badge", "Popular")}</span>}
              {card.unreadCount > 0 && <span className="badge" aria-label={t("chat.unread", "{{count}} unread", { count: card.unreadCount })}>{card.unreadCount}</span>}
              {lastChat && <span className="browse-last-chat" data-mark="last-chat" title={lastChat} aria-label={lastChat}>💬</span>}
              {card.favorite && <span className="browse-favorite" aria-label={t("profile.favorite", "Favorite")}>★</span>}
            </Link>
          </li>
        );
      })}
    </ul>
  );
}
