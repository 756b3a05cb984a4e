import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useSearchParams } from "react-router";
import { NOW_REPORT_LOCATIONS } from "../../api/profileApi";
import { ARRIVAL_MINUTES, type RightNowPost } from "../../api/rightNowApi";
import { showToast } from "../../app/toasts";
import { ScreenFrame } from "../../components/FullScreen";
import { useScrollMemory } from "../../components/useScrollMemory";
import { remoteMediaUri } from "../../lib/media/mediaUri";
import { formatDateTime } from "../../lib/timeFormat";
import { decodeGeohash, encodeGeohash } from "../../lib/geohash";
import { profileApi, rightNowApi } from "../../native/useNativeBridge";
import { devicePosition } from "../../state/devicePosition";
import { logger } from "../../state/logger";
import { usePreferences } from "../../state/PreferencesProvider";
import { useSessionStatus } from "../../state/SessionProvider";
import { NowMap } from "../Map/NowMap";
import { ReportForm } from "../Profile/ReportForm";
import { MySession } from "./components/MySession";
import { Spots } from "./components/Spots";
import { useListOrMap } from "./components/ListOrMap";
import { rightNowFilterQuery } from "./nowChoices";
import { errorText as message, nowKeys } from "./nowKeys";
import { nowScrollMemory } from "./nowScroll";
import { useMarkSeen } from "../../state/seenMarks";
import { useAssignmentOn } from "../../state/assignments";

// Now: posts of people who are free now or soon, the member's own session
// with its requests, group sessions, and cruising spots nearby.

const TABS = ["feed", "mine", "requests", "spots"] as const;
type Tab = (typeof TABS)[number];

/** The tabs Now offers: spots only where the "cruising-spots" switch is on. */
export function nowTabs(spotsOn: boolean): Tab[] {
  return TABS.filter((tab) => spotsOn || tab !== "spots");
}

/** The member's position as a geohash: the chosen place, else the device's position once. */
function useNowPosition(): { geohash: string | null; manual: boolean | undefined } {
  const prefs = usePreferences();
  const [device, setDevice] = useState<string | null>(null);
  useEffect(() => {
    if (prefs.geohash) return;
    let live = true;
    devicePosition().then((p) => live && setDevice(encodeGeohash(p.lat, p.lon)), (error) => logger.warn("[rightnow] no device position", error));
    return () => void (live = false);
  }, [prefs.geohash]);
  return prefs.geohash ? { geohash: prefs.geohash, manual: !prefs.useAutoLocation } : { geohash: device, manual: device ? false : undefined };
}

/** A group session the member takes part in: who comes, and the member's own answer. */
function GroupSession({ postId, geohash, own }: { postId: string; geohash: string | null; own: boolean }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const key = ["rightnow", "group", postId] as const;
  const group = useQuery({ queryKey: key, queryFn: () => rightNowApi().getRightNowGroup(postId) });
  const [minutes, setMinutes] = useState<number>(15);
  const attend = async (state: "HERE" | "ON_THE_WAY" | "NONE") => {
    try {
      const answer = await rightNowApi().setRightNowAttendance(postId, state, state === "ON_THE_WAY" ? minutes : null, geohash ?? undefined);
      if (answer) client.setQueryData(key, answer);
    } catch (error) {
      showToast(message(error, t("right_now.update_failed_post", "Failed to update post")));
    }
  };
  const leave = async () => {
    try {
      await rightNowApi().leaveRightNowGroup(postId);
      showToast(t("right_now.left_group", "You left the group session"));
    } catch (error) {
      showToast(message(error, t("right_now.update_failed_post", "Failed to update post")));
    }
    await client.invalidateQueries({ queryKey: ["rightnow"] });
  };
  const members = (group.data?.members ?? []) as { profileId?: unknown; state?: unknown; minutes?: unknown }[];
  const stateText = (m: { state?: unknown; minutes?: unknown }) => m.state === "HERE" ? t("right_now.attend_here", "Here")
    : m.state === "ON_THE_WAY" ? t("right_now.attend_on_way", "On the way ({{minutes}} min)", { minutes: Number(m.minutes ?? 0) }) : t("right_now.attend_none", "Not yet");
  return (
    <div className="group-session" role="group" aria-label={t("right_now.group_session", "Group session")}>
      <ul className="list">
        {members.map((m) => <li key={String(m.profileId)} className="row" data-attendee={String(m.profileId)} data-state={String(m.state ?? "NONE")}>{String(m.profileId)} · {stateText(m)}</li>)}
      </ul>
      <div className="field-row">
        <button type="button" className="btn ghost" onClick={() => void attend("HERE")}>{t("right_now.i_am_here", "I'm here")}</button>
        <select aria-label={t("cruising.arrival_minutes", "Arriving in")} value={minutes} onChange={(e) => setMinutes(Number(e.target.value))}>
          {ARRIVAL_MINUTES.map((m) => <option key={m} value={m}>{t("cruising.minutes", "{{count}} min", { count: m })}</option>)}
        </select>
        <button type="button" className="btn ghost" onClick={() => void attend("ON_THE_WAY")}>{t("right_now.on_my_way", "On my way")}</button>
        <button type="button" className="btn ghost" onClick={() => void attend("NONE")}>{t("right_now.not_coming", "Not coming")}</button>
        {!own && <button type="button" className="link" onClick={() => void leave()}>{t("right_now.leave_group", "Leave")}</button>}
      </div>
    </div>
  );
}

function PostRow({ post, own, sent, geohash, onRequest }: { post: RightNowPost; own: boolean; sent?: string; geohash: string | null; onRequest(): void }) {
  const { t, i18n } = useTranslation();
  const inGroup = post.group === true && (own || sent === "ACCEPTED");
  const [reporting, setReporting] = useState(false);
  const postId = String(post.id);
  return (
    <li className="row now-post" data-post={String(post.id)}>
      <span>
        <strong>{String(post.displayName ?? t("right_now.someone", "Someone"))}</strong>
        {post.group === true && <span className="muted"> · {t("right_now.group_session", "Group session")}</span>}
        {post.hosting === true && <span className="muted"> · {t("right_now.hosting", "Hosting")}</span>}
        <span className="now-text"> {String(post.text ?? "")}</span>
        {typeof post.thumbnailUrl === "string" && <img className="now-photo" src={remoteMediaUri(post.thumbnailUrl)} alt={t("right_now.photo", "Photo")} />}
        <span className="muted"> · {t("right_now.until", "until {{time}}", { time: formatDateTime(Number(post.expiresAt), i18n.language, { timeStyle: "short" }) })}</span>
      </span>
      {!own && (sent
        ? <span className="muted">{sent === "ACCEPTED" ? t("right_now.request_accepted", "Accepted") : t("right_now.request_pending", "Request sent")}</span>
        : <button type="button" className="btn ghost" onClick={onRequest}>{t("right_now.send_request", "Ask to join")}</button>)}
      {!own && (
        <button type="button" className="btn ghost" aria-expanded={reporting} onClick={() => setReporting((r) => !r)}>{t("profile.report", "Report")}</button>
      )}
      {inGroup && <GroupSession postId={postId} geohash={geohash} own={own} />}
      {reporting && (
        <ReportForm label={t("right_now.report_post", "Report this post")} choices={NOW_REPORT_LOCATIONS} startWith={[...NOW_REPORT_LOCATIONS]}
          onSent={() => setReporting(false)}
          calls={{ load: () => profileApi().getRightNowPostReport(postId), send: (report) => profileApi().reportRightNowPost(postId, report) }} />
      )}
    </li>
  );
}

function Feed({ geohash, manual, userId }: { geohash: string | null; manual: boolean | undefined; userId: string }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const { asMap, toggle } = useListOrMap();
  const [search] = useSearchParams();
  const include = search.get("post");
  const feed = useQuery({
    queryKey: [...nowKeys.feed(geohash), include],
    queryFn: () => rightNowApi().getRightNowFeed({ geohash, manual, filters: rightNowFilterQuery(), post: include }),
    enabled: geohash !== null,
  });
  const sent = useQuery({ queryKey: nowKeys.sent(), queryFn: () => rightNowApi().getSentRightNowRequests() });
  const request = async (post: RightNowPost) => {
    try {
      await rightNowApi().sendRightNowRequest(String(post.id));
    } catch (error) {
      showToast(message(error, t("right_now.request_failed_generic", "Could not send the request")));
    }
    await client.invalidateQueries({ queryKey: nowKeys.sent() });
  };
  const items = feed.data?.items ?? [];
  const anchor = useRef<HTMLDivElement>(null);
  useScrollMemory(anchor, feed.isSuccess && !asMap, `${geohash}:${asMap}`, nowScrollMemory(geohash, items));
  if (geohash === null) return <p className="screen-empty">{t("right_now.location_missing", "Now needs your location. Allow location access and try again.")}</p>;
  return (
    <>
      <div ref={anchor}>{toggle}</div>
      {feed.isError && <p className="field-error" role="alert">{message(feed.error, t("right_now.feed_failed", "Failed to load Now feed"))}</p>}
      {feed.isSuccess && items.length === 0 && <p className="screen-empty">{t("right_now.empty", "No posts right now.")}</p>}
      {asMap ? (
        <NowMap center={decodeGeohash(geohash)} posts={items} />
      ) : (
        <ul className="list" aria-label={t("right_now.feed", "Now feed")}>
          {items.map((post) => (
            <PostRow key={String(post.id)} post={post} own={String(post.profileId) === userId} sent={sent.data?.get(String(post.id))} geohash={geohash} onRequest={() => void request(post)} />
          ))}
        </ul>
      )}
    </>
  );
}

function Requests() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const received = useQuery({ queryKey: nowKeys.requests(), queryFn: () => rightNowApi().getReceivedRightNowRequests() });
  const answer = async (id: string, status: "ACCEPTED" | "REJECTED") => {
    try {
      await rightNowApi().respondToRightNowRequest(id, status);
    } catch (error) {
      showToast(message(error, t("right_now.answer_failed", "Failed to answer request")));
    }
    await client.invalidateQueries({ queryKey: nowKeys.requests() });
  };
  const items = received.data ?? [];
  return (
    <ul className="list" aria-label={t("right_now.requests", "Requests")}>
      {received.isSuccess && items.length === 0 && <li className="screen-empty">{t("right_now.no_requests", "No requests yet.")}</li>}
      {items.map((r) => (
        <li key={String(r.id)} className="row" data-request={String(r.id)}>
          <span><strong>{String(r.displayName ?? t("right_now.someone", "Someone"))}</strong> <span className="muted">{String(r.status)}</span></span>
          {r.status === "PENDING" && (
            <>
              <button type="button" className="btn" onClick={() => void answer(String(r.id), "ACCEPTED")}>{t("right_now.accept", "Accept")}</button>
              <button type="button" className="btn ghost" onClick={() => void answer(String(r.id), "REJECTED")}>{t("right_now.reject", "Decline")}</button>
            </>
          )}
          {r.status === "ACCEPTED" && <button type="button" className="link" onClick={() => void answer(String(r.id), "REJECTED")}>{t("right_now.remove_guest", "Remove guest")}</button>}
        </li>
      ))}
    </ul>
  );
}

export function RightNowScreen() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const { geohash, manual } = useNowPosition();
  const tabs = nowTabs(useAssignmentOn("cruising-spots"));
  const [chosen, setTab] = useState<Tab>("feed");
  // A tab switched off while open gives way to the feed.
  const tab = tabs.includes(chosen) ? chosen : "feed";
  useMarkSeen(["rightNow"], null);
  const labels: Record<Tab, string> = {
    feed: t("right_now.tab_feed", "Feed"), mine: t("right_now.tab_mine", "My session"),
    requests: t("right_now.tab_requests", "Requests"), spots: t("right_now.tab_spots", "Spots"),
  };
  return (
    <ScreenFrame title={t("nav.right_now", "Now")}>
      <div className="tabs" role="tablist" aria-label={t("nav.right_now", "Now")}>
        {tabs.map((id) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? "btn" : "btn ghost"} onClick={() => setTab(id)}>{labels[id]}</button>
        ))}
      </div>
      {tab === "feed" && <Feed geohash={geohash} manual={manual} userId={userId ?? ""} />}
      {tab === "mine" && <MySession geohash={geohash} />}
      {tab === "requests" && <Requests />}
      {tab === "spots" && <Spots geohash={geohash} />}
    </ScreenFrame>
  );
}
