import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { banners, dismissBanner } from "../state/notices";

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
          {banner.icon && <span className="notice-icon" aria-hidden="true">{banner.icon}</span>}
          <strong>{banner.title}</strong>
          <span>{banner.body}</span>
        </button>
      ))}
    </div>
  );
}
