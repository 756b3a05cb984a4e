import { useTranslation } from "react-i18next";
import { useParams } from "react-router";
import { ScreenFrame } from "../../components/FullScreen";

export function InboxScreen() {
  const { t } = useTranslation();
  const { conversationId } = useParams();
  if (conversationId) {
    return (
      <ScreenFrame title={t("chat.conversation", "Conversation")}>
        <p className="screen-empty" data-conversation={conversationId}>
          {t("chat.noMessages", "No messages yet.")}
        </p>
      </ScreenFrame>
    );
  }
  return (
    <ScreenFrame title={t("nav.inbox", "Inbox")}>
      <p className="screen-empty">{t("chat.empty", "No conversations yet.")}</p>
    </ScreenFrame>
  );
}

export function SharedAlbumsScreen() {
  const { t } = useTranslation();
  return (
    <ScreenFrame title={t("albums.title", "Shared Albums")}>
      <p className="screen-empty">{t("albums.empty", "No shared albums yet.")}</p>
    </ScreenFrame>
  );
}
