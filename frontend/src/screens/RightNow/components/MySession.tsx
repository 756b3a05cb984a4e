import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { RightNowError, runningPost, upcomingLimit, type PostFields, type RightNowPost } from "../../../api/rightNowApi";
import { showToast } from "../../../app/toasts";
import { remoteMediaUri } from "../../../lib/media/mediaUri";
import { formatDateTime } from "../../../lib/timeFormat";
import { rightNowApi } from "../../../native/useNativeBridge";
import { usePreferences } from "../../../state/PreferencesProvider";
import { errorText, nowKeys } from "../nowKeys";
import { useActiveNowPostQuery, useNowEntitlementsQuery } from "../nowState";
import { changedFields, DISCREET_SHARED_FIELDS, draftOf, EMPTY_DRAFT, fieldsOf, type PostDraft } from "../postDraft";
import { PostForm } from "./PostForm";

// The member's own Now session: starting one now or for later, the running
// one with its edit, hide and end, and the sessions planned for later.

const DURATIONS = [1, 2, 3, 4, 6];

function useForgetRunning() {
  const prefs = usePreferences();
  return () => prefs.setPreferences({ activeRightNowId: null, activeRightNowExpiresAt: null, activeRightNowHidden: false });
}

function useRefreshNow() {
  const client = useQueryClient();
  return async () => {
    await client.invalidateQueries({ queryKey: ["rightnow"] });
    await client.invalidateQueries({ queryKey: ["entitlements"] });
  };
}

function RunningPost({ post, shown }: { post: RightNowPost | null | undefined; shown: { id: string; expiresAt: number; hidden: boolean } }) {
  const { t, i18n } = useTranslation();
  const refresh = useRefreshNow();
  const forget = useForgetRunning();
  const [editing, setEditing] = useState(false);
  const [busy, setBusy] = useState(false);
  const before = post ? draftOf(post) : EMPTY_DRAFT;

  const change = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
      return true;
    } catch (error) {
      if (error instanceof RightNowError && error.code === "RightNowSessionEndedError") await forget();
      showToast(errorText(error, t("right_now.update_failed", "Failed to update session")));
      return false;
    } finally {
      setBusy(false);
      await refresh();
    }
  };
  const save = async (after: PostDraft) => {
    const fields = changedFields(before, after);
    if (Object.keys(fields).length > 0 && !(await change(() => rightNowApi().updateRightNowPost(shown.id, fields)))) return;
    setEditing(false);
    if (Object.keys(fields).length > 0) showToast(t("right_now.updated", "Your session was updated."));
  };

  if (editing) {
    return (
      <PostForm initial={before} label={t("right_now.edit_session", "Edit my session")} submit={t("common.save", "Save")} busy={busy}
        onSubmit={(draft) => void save(draft)} onCancel={() => setEditing(false)} />
    );
  }
  return (
    <section className="list" aria-label={t("right_now.my_session", "My session")} data-running={shown.id}>
      <p className="row" role="status">
        {shown.hidden ? t("right_now.running_hidden", "Your session is running, hidden from others.") : t("right_now.running", "Your session is running.")}
        <span className="muted"> {t("right_now.until", "until {{time}}", { time: formatDateTime(shown.expiresAt, i18n.language, { timeStyle: "short" }) })}</span>
      </p>
      {(before.text || before.photo?.thumbnailUrl) && (
        <p className="row now-post">
          {before.photo?.thumbnailUrl && <img className="now-photo" src={remoteMediaUri(before.photo.thumbnailUrl)} alt={t("right_now.photo", "Photo")} />}
          <span className="now-text">{before.text}</span>
        </p>
      )}
      <button className="row" type="button" disabled={busy || !post} onClick={() => setEditing(true)}>{t("right_now.edit", "Edit my session")}</button>
      <button className="row" type="button" disabled={busy} onClick={() => void change(() => rightNowApi().setRightNowPostHidden(shown.id, !shown.hidden))}>
        {shown.hidden ? t("right_now.show", "Show my session") : t("right_now.hide", "Hide my session")}
      </button>
      <button className="row danger" type="button" disabled={busy} onClick={() => void change(async () => {
        await rightNowApi().cancelRightNowPost(shown.id);
        await forget();
      })}>{t("right_now.end", "End session")}</button>
    </section>
  );
}

function UpcomingPosts({ posts }: { posts: RightNowPost[] }) {
  const { t, i18n } = useTranslation();
  const refresh = useRefreshNow();
  const cancel = async (post: RightNowPost) => {
    try {
      await rightNowApi().cancelRightNowPost(String(post.id));
    } catch (error) {
      showToast(errorText(error, t("right_now.update_failed_post", "Failed to update post")));
    }
    await refresh();
  };
  if (posts.length === 0) return null;
  const sorted = [...posts].sort((a, b) => Number(a.startsAt ?? 0) - Number(b.startsAt ?? 0));
  return (
    <section className="list" aria-label={t("right_now.upcoming", "Planned sessions")}>
      <h2>{t("right_now.upcoming", "Planned sessions")}</h2>
      <ul className="list">
        {sorted.map((post) => (
          <li key={String(post.id)} className="row now-post" data-upcoming={String(post.id)}>
            <span>
              <strong>{formatDateTime(Number(post.startsAt), i18n.language)}</strong>
              <span className="muted"> · {t("right_now.hours", "{{count}} h", { count: Number(post.durationHours ?? 1) })}</span>
              <span className="now-text"> {String(post.text ?? "")}</span>
            </span>
            <button type="button" className="link" onClick={() => void cancel(post)}>{t("right_now.cancel_planned", "Cancel")}</button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function NewSession({ geohash, planned, plannedLimit }: { geohash: string | null; planned: number; plannedLimit: number | null }) {
  const { t } = useTranslation();
  const prefs = usePreferences();
  const refresh = useRefreshNow();
  const [later, setLater] = useState(false);
  const [startsAt, setStartsAt] = useState("");
  const [hours, setHours] = useState(1);
  const [busy, setBusy] = useState(false);
  const planFull = plannedLimit !== null && planned >= plannedLimit;

  const keepRunning = (created: RightNowPost, hidden: boolean) => {
    const expiresAt = typeof created.expiresAt === "number" ? created.expiresAt : Date.now() + 3_600_000;
    void prefs.setPreferences({ activeRightNowId: Number(created.id), activeRightNowExpiresAt: expiresAt, activeRightNowHidden: hidden });
  };
  const create = async (draft: PostDraft) => {
    setBusy(true);
    const scheduled = later && startsAt !== "";
    try {
      const fields: PostFields = { ...fieldsOf(draft), ...(scheduled ? { startsAt: new Date(startsAt).getTime(), durationHours: hours } : {}) };
      const created = await rightNowApi().createRightNowPost(fields, draft.discreet ? { sharedFields: DISCREET_SHARED_FIELDS } : null);
      if (!scheduled) keepRunning(created, false);
      showToast(scheduled ? t("right_now.planned", "Your session is planned.") : t("right_now.started", "Your session is on."));
    } catch (error) {
      if (error instanceof RightNowError && error.code === "RightNowDiscreetSetupError" && error.post) keepRunning(error.post, true);
      showToast(errorText(error, t("right_now.start_failed", "Failed to start session")));
    } finally {
      setBusy(false);
      await refresh();
    }
  };
  return (
    <PostForm initial={EMPTY_DRAFT} label={t("right_now.new_session", "New session")} submit={t("right_now.start", "Start session")}
      busy={busy} disabled={geohash === null || (later && (startsAt === "" || planFull))} onSubmit={(draft) => void create(draft)}>
      <label className="check"><input type="checkbox" checked={later} onChange={(e) => setLater(e.target.checked)} />{t("right_now.later", "Later")}</label>
      {later && planFull && (
        <p className="muted" role="status">{t("right_now.planned_limit", "You can plan up to {{count}} sessions ahead. Cancel one to plan another.", { count: plannedLimit })}</p>
      )}
      {later && (
        <>
          <input type="datetime-local" aria-label={t("right_now.starts_at", "Starts at")} value={startsAt} onChange={(e) => setStartsAt(e.target.value)} />
          <select aria-label={t("right_now.duration", "For")} value={hours} onChange={(e) => setHours(Number(e.target.value))}>
            {DURATIONS.map((h) => <option key={h} value={h}>{t("right_now.hours", "{{count}} h", { count: h })}</option>)}
          </select>
        </>
      )}
    </PostForm>
  );
}

export function MySession({ geohash }: { geohash: string | null }) {
  const active = useActiveNowPostQuery();
  const upcoming = useQuery({ queryKey: nowKeys.upcoming(), queryFn: () => rightNowApi().getUpcomingRightNowPosts() });
  const entitlements = useNowEntitlementsQuery();
  const shown = runningPost(active.data, Date.now());
  const planned = upcoming.data ?? [];
  return (
    <>
      {shown ? <RunningPost key={shown.id} post={active.data} shown={shown} />
        : <NewSession geohash={geohash} planned={planned.length} plannedLimit={entitlements.data ? upcomingLimit(entitlements.data) : null} />}
      <UpcomingPosts posts={planned} />
    </>
  );
}
