import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { useTranslation } from "react-i18next";
import { Link, useLocation } from "react-router";
import type { InterestEntry, InterestLists } from "../../api/profileApi";
import { ScreenFrame } from "../../components/FullScreen";
import { ProfilePicture } from "../../components/ProfilePicture";
import { profileSnapshots } from "../../data/profileSnapshots";
import { tapTypeOf } from "../../lib/tapTypes";
import { useScrollMemory } from "../../components/useScrollMemory";
import { readKey, readSessionJson, writeKey, writeSessionJson } from "../../lib/storage";
import { relativeTime } from "../../lib/timeFormat";
import { profileApi } from "../../native/useNativeBridge";
import { usePreferences } from "../../state/PreferencesProvider";
import { useSessionStatus } from "../../state/SessionProvider";
import { useMarkSeen, type SeenList } from "../../state/seenMarks";
import { loadProfileDetail } from "../Profile/profileDetail";

// Interest: who tapped the member, who looked at their profile, and whom
// they tapped. A tap or view arriving over the real-time channel reloads it.

export const interestKey = (user: string | null) => ["interest", "list", user ?? ""] as const;
const viewsSummaryKey = (user: string | null) => ["interest", "views-summary", user ?? ""] as const;
const RELOAD_EVENTS = ["qv:tap-received", "qv:view-received"];


type Tab = "taps" | "views" | "sent";
const TAB_SEEN: Record<Tab, SeenList> = { taps: "interestTaps", views: "interestViews", sent: "interestSent" };
const LAST_TAB_KEY = "qv-interest-last-tab";
const DEFAULT_TAB_KEY = "qv-interest-default-tab";
const VIEWS_LAYOUT_KEY = "qv-interest-views-layout";
const scrollKey = (tab: Tab) => `interest-scroll-${tab}`;

type Layout = "list" | "grid";
/** The stored layout of the Views tab: the grid unless the member chose the list. */
const viewsLayout = (stored: string | null): Layout => (stored === "list" ? "list" : "grid");

const isTab = (value: string | null): value is Tab => value === "taps" || value === "views" || value === "sent";

/** The tab the member left Interest on, else their default tab, else the taps. */
export function openingTab(last: string | null, preferred: string | null): Tab {
  return isTab(last) ? last : isTab(preferred) ? preferred : "taps";
}

async function loadInterest(): Promise<InterestLists> {
  const lists = await profileApi().loadInterest();
  const ids = [...lists.taps, ...lists.views, ...lists.sentTaps].filter((e) => e.profile).map((e) => e.id);
  void profileSnapshots().prefetch(ids, (id) => loadProfileDetail(id));
  return lists;
}

export function InterestScreen() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const queryClient = useQueryClient();
  const { mobileViewsGridColumns } = usePreferences();
  const [tab, setShownTab] = useState<Tab>(() => openingTab(readKey(LAST_TAB_KEY), readKey(DEFAULT_TAB_KEY)));
  const setTab = (next: Tab) => {
    setShownTab(next);
    writeKey(LAST_TAB_KEY, next);
  };
  const [layout, setShownLayout] = useState<Layout>(() => viewsLayout(readKey(VIEWS_LAYOUT_KEY)));
  const setLayout = (next: Layout) => {
    setShownLayout(next);
    writeKey(VIEWS_LAYOUT_KEY, next);
  };
  const query = useQuery({ queryKey: interestKey(userId), queryFn: loadInterest, enabled: userId !== null });
  useMarkSeen(["interest", TAB_SEEN[tab]], query.dataUpdatedAt);
  const anchor = useRef<HTMLDivElement>(null);
  useScrollMemory(anchor, query.data !== undefined, tab, {
    restore: () => {
      const top = readSessionJson<unknown>(scrollKey(tab), null);
      return typeof top === "number" && top >= 0 ? top : null;
    },
    save: (top) => writeSessionJson(scrollKey(tab), top),
  });

  useEffect(() => {
    const reload = () => {
      void queryClient.invalidateQueries({ queryKey: ["interest", "list"] });
      void queryClient.invalidateQueries({ queryKey: ["interest", "views-summary"] });
    };
    for (const name of RELOAD_EVENTS) window.addEventListener(name, reload);
    return () => {
      for (const name of RELOAD_EVENTS) window.removeEventListener(name, reload);
    };
  }, [queryClient]);

  const lists = query.data;
  const entries = lists ? (tab === "taps" ? lists.taps : tab === "views" ? lists.views : lists.sentTaps) : [];
  const tabs: { id: Tab; key: string; text: string; count: number }[] = [
    { id: "taps", key: "interest.tab_taps", text: "Taps", count: lists?.taps.length ?? 0 },
    { id: "views", key: "interest.tab_views", text: "Views", count: lists?.viewedCount ?? 0 },
    { id: "sent", key: "interest.tab_sent", text: "Sent", count: lists?.sentTaps.length ?? 0 },
  ];
  return (
    <ScreenFrame title={t("nav.interest", "Interest")}>
      <div className="tabs interest-tabs" role="tablist" ref={anchor}>
        {tabs.map((item) => (
          <button key={item.id} type="button" role="tab" aria-selected={tab === item.id} className={tab === item.id ? "btn" : "btn secondary"} onClick={() => setTab(item.id)}>
            {t(item.key, item.text)} ({item.count})
          </button>
        ))}
      </div>
      {query.isError && !lists && <p className="field-error" role="alert">{query.error instanceof Error ? query.error.message : String(query.error)}</p>}
      {query.isPending && userId && <p className="screen-empty">{t("interest.loading", "Loading…")}</p>}
      {lists && entries.length === 0 && <p className="screen-empty">{t("interest.empty", "No taps or views yet.")}</p>}
      {tab === "views" && userId && <ViewsSummaryLine userId={userId} />}
      {tab === "views" && <LayoutSwitch layout={layout} onChange={setLayout} />}
      {entries.length > 0 && <EntryList entries={entries} kind={tab} layout={tab === "views" ? layout : "list"} columns={mobileViewsGridColumns} />}
    </ScreenFrame>
  );
}

/** List or grid for the Views tab. */
function LayoutSwitch({ layout, onChange }: { layout: Layout; onChange(layout: Layout): void }) {
  const { t } = useTranslation();
  const choices: { id: Layout; text: string }[] = [
    { id: "list", text: t("interest.layout_list", "List") },
    { id: "grid", text: t("interest.layout_grid", "Grid") },
  ];
  return (
    <div className="field-row" role="group" aria-label={t("interest.layout", "Layout")}>
      {choices.map((choice) => (
        <button key={choice.id} type="button" className={layout === choice.id ? "btn" : "btn ghost"} aria-pressed={layout === choice.id} onClick={() => onChange(choice.id)}>{choice.text}</button>
      ))}
    </div>
  );
}

/** How many members looked at the profile, how often, and when last. */
function ViewsSummaryLine({ userId }: { userId: string }) {
  const { t, i18n } = useTranslation();
  const summary = useQuery({ queryKey: viewsSummaryKey(userId), queryFn: () => profileApi().getViewsSummary(), staleTime: 300_000 });
  if (summary.isError) return <p className="field-error" role="alert">{summary.error instanceof Error ? summary.error.message : String(summary.error)}</p>;
  if (!summary.data) return null;
  const { viewers, total, lastViewedAt } = summary.data;
  return (
    <p className="muted" data-views-summary>
      {t("interest.views_summary", "Viewers: {{viewers}} · Views: {{total}}", { viewers, total })}
      {lastViewedAt !== null && <> · {t("interest.views_last", "Last view: {{time}}", {
        time: relativeTime(lastViewedAt, Date.now(), { locale: i18n.language, justNow: t("browse_page.status_just_now", "Just now"), style: "short" }),
      })}</>}
    </p>
  );
}

/** The entries of a tab; the grid has `columns` columns on narrow layouts. */
export function EntryList({ entries, kind, layout = "list", columns }: { entries: InterestEntry[]; kind: Tab; layout?: Layout; columns?: string }) {
  const { t, i18n } = useTranslation();
  const now = Date.now();
  const location = useLocation();
  return (
    <ul className={layout === "grid" ? "interest-list interest-grid" : "list interest-list"} data-layout={layout}
      style={layout === "grid" ? ({ "--views-columns": columns } as CSSProperties) : undefined} aria-label={t("interest.list", "Interest")}>
      {entries.map((entry) => {
        const name = entry.profile?.displayName ?? t("interest.someone", "Someone");
        const tap = tapTypeOf(entry.tapType);
        const when = relativeTime(entry.at, now, { locale: i18n.language, justNow: t("browse_page.status_just_now", "Just now"), style: "short" });
        const content = (
          <>
            <span className="avatar" aria-hidden="true"><ProfilePicture hash={entry.profile?.primaryMediaHash} size="75x75" placeholder={name.charAt(0).toUpperCase()} /></span>
            <span className="interest-name">{name}</span>
            {kind !== "views" && <span data-tap-type={tap.name} aria-label={t(tap.key, tap.label)}> {tap.emoji}</span>}
            {entry.mutual && <span className="muted"> · {t("interest.mutual", "Mutual")}</span>}
            {kind === "views" && entry.viewCount !== null && entry.viewCount > 1 && (
              <span className="muted"> · {t("interest.view_count", "{{count}} views", { count: entry.viewCount, defaultValue_one: "{{count}} view" })}</span>
            )}
            <small>{when}</small>
          </>
        );
        return (
          <li key={`${kind}:${entry.id}:${entry.at}`} data-profile={entry.profile?.id}>
            {entry.profile ? <Link to={`/profile/${entry.profile.id}`} state={{ backgroundLocation: location }} className="row">{content}</Link> : <span className="row">{content}</span>}
          </li>
        );
      })}
    </ul>
  );
}
