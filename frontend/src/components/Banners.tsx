import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { banners, dismissBanner } from "../state/notices";
import { ProfilePicture } from "./ProfilePicture";

/** The page's own notices while the window is in front; a click opens what they are about. */
export function Banners() {
  const { t } = useTranslation();
  const list = useSyncExternalStore(banners.subscribe, banners.get);
  const navigate = useNavigate();
  if (list.length === 0) return null;
  return (
    <div className="banner-host" role="status" aria-label={t("notify.banners", "Notices")}>
      {list.map((banner) => (
        <button
          key={banner.id}
          type="button"
          className="notice-banner"
          data-banner-id={banner.id}
          onClick={() => {
            dismissBanner(banner.id);
            navigate(banner.path);
          }}
        >
          <NoticeAvatar hash={banner.picture} badge={banner.icon} />
          <strong>{banner.title}</strong>
          <span>{banner.body}</span>
        </button>
      ))}
    </div>
  );
}

/** The member's picture, or a neutral figure without one, with the notice's badge over it. */
function NoticeAvatar({ hash, badge }: { hash: string | null | undefined; badge: string | null }) {
  return (
    <span className="notice-avatar" aria-hidden="true">
      <ProfilePicture hash={hash} size="75x75" placeholder={(
        <svg viewBox="0 0 24 24" width={40} height={40}>
          <circle cx="12" cy="9" r="4" fill="currentColor" />
          <path d="M4 21c0-4.4 3.6-7 8-7s8 2.6 8 7z" fill="currentColor" />
        </svg>
      )} />
      {badge && <span className="notice-badge">{badge}</span>}
    </span>
  );
}
