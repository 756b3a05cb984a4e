import { useTranslation } from "react-i18next";
import { useNavigate, useParams } from "react-router";
import { ScreenFrame } from "../../components/FullScreen";

export function ProfileScreen({ overlay = false }: { overlay?: boolean }) {
  const { t } = useTranslation();
  const { profileId } = useParams();
  const navigate = useNavigate();
  const body = (
    <ScreenFrame
      title={t("profile.title", "Profile")}
      actions={
        <button className="btn ghost" type="button" onClick={() => navigate(-1)}>
          {t("common.close", "Close")}
        </button>
      }
    >
      <p className="screen-empty" data-profile={profileId}>
        {profileId}
      </p>
    </ScreenFrame>
  );
  return overlay ? <div className="overlay-profile" role="dialog" aria-modal="true">{body}</div> : body;
}
