import { useState } from "react";
import { useTranslation } from "react-i18next";
import { FlagChecks, type FlagLabel } from "../../components/FlagChecks";
import { FullScreen } from "../../components/FullScreen";
import {
  defaultInboxFilters, INBOX_FLAGS, ROW_CHOICES, type InboxFilterRecord, type RowChoice,
} from "../../lib/inboxFilters";

// The inbox's filter sheet: what the service lists, and which stored rows show.

const FLAG_LABELS: Record<(typeof INBOX_FLAGS)[number], FlagLabel> = {
  unreadOnly: { key: "chat_filters.unread_only", text: "Unread" },
  favoritesOnly: { key: "chat_filters.favorites_only", text: "Favorites" },
  rightNowOnly: { key: "chat_filters.right_now_only", text: "Right now" },
  onlineNowOnly: { key: "chat_filters.online_now_only", text: "Online now" },
  verifiedOnly: { key: "chat_filters.verified_only", text: "Verified" },
  couplesOnly: { key: "chat_filters.couples_only", text: "Couples" },
  needsReplyOnly: { key: "chat_filters.needs_reply_only", text: "Waiting for my reply" },
};

export function InboxFilterSheet({ record, onApply, onClose }: { record: InboxFilterRecord; onApply(next: InboxFilterRecord): void; onClose(): void }) {
  const { t } = useTranslation();
  const [filters, setFilters] = useState(record);
  const set = <K extends keyof InboxFilterRecord>(key: K, value: InboxFilterRecord[K]) => setFilters((old) => ({ ...old, [key]: value }));
  const choiceText: Record<RowChoice, string> = {
    all: t("chat_filters.choice_all", "Show"), hide: t("chat_filters.choice_hide", "Hide"), only: t("chat_filters.choice_only", "Only these"),
  };
  const rows = [
    { field: "pinnedFilter", label: t("chat_filters.pinned", "Pinned chats") },
    { field: "archivedFilter", label: t("chat_filters.archived", "Archived chats") },
    { field: "hiddenFilter", label: t("chat_filters.hidden", "Hidden chats") },
  ] as const;
  const texts = [
    { field: "distanceMeters", label: t("chat_filters.max_distance", "Maximum distance (m)"), type: "text" },
    { field: "ageMin", label: t("chat_filters.age_min", "Minimum age"), type: "text" },
    { field: "ageMax", label: t("chat_filters.age_max", "Maximum age"), type: "text" },
    { field: "activeFrom", label: t("chat_filters.active_from", "Active from"), type: "date" },
    { field: "activeTo", label: t("chat_filters.active_to", "Active until"), type: "date" },
  ] as const;
  return (
    <FullScreen title={t("chat_filters.title", "Chat filters")} onClose={onClose}>
      <div className="sheet-body">
        <FlagChecks flags={INBOX_FLAGS} labels={FLAG_LABELS} values={filters} onChange={set} />
        {texts.map((text) => (
          <label key={text.field} className="field-label">
            {text.label}
            <input className="field" type={text.type} inputMode={text.type === "text" ? "numeric" : undefined} value={filters[text.field]}
              onChange={(e) => set(text.field, e.target.value)} />
          </label>
        ))}
        {rows.map((row) => (
          <label key={row.field} className="field-label">
            {row.label}
            <select className="field" value={filters[row.field]} onChange={(e) => set(row.field, e.target.value as RowChoice)}>
              {ROW_CHOICES.map((choice) => <option key={choice} value={choice}>{choiceText[choice]}</option>)}
            </select>
          </label>
        ))}
        <div className="field-row">
          <button className="btn secondary" type="button" onClick={() => setFilters(defaultInboxFilters())}>{t("chat_filters.reset", "Reset")}</button>
          <button className="btn" type="button" onClick={() => onApply(filters)}>{t("chat_filters.apply", "Apply")}</button>
        </div>
      </div>
    </FullScreen>
  );
}
