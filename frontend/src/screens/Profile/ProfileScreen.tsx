import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useParams } from "react-router";
import { directConversationId, REPORT_LOCATIONS } from "../../api/profileApi";
import { useOwnProfileQuery } from "../../api/queries";
import { showToast } from "../../app/toasts";
import { ScreenFrame } from "../../components/FullScreen";
import { ProfilePicture } from "../../components/ProfilePicture";
import { profileSnapshots } from "../../data/profileSnapshots";
import { outbox } from "../../data/stores";
import { sendTap } from "../../state/taps";
import { formatHeight, formatWeight } from "../../lib/bodyMeasures";
import { ApiProblem } from "../../lib/errors";
import { distanceRegionOf, profileDistanceText } from "../../lib/distance";
import { TAP_TYPES } from "../../lib/tapTypes";
import { nativeLayer } from "../../native/nativeLayer";
import { profileApi, serviceApi } from "../../native/useNativeBridge";
import { useAssignmentOn } from "../../state/assignments";
import { logger } from "../../state/logger";
import { usePreferences } from "../../state/PreferencesProvider";
import { useSessionStatus } from "../../state/SessionProvider";
import { keepBeforeBlocking, loadProfileDetail, memoryDetail, noteAbout } from "./profileDetail";
import { ProfileAlbums } from "./ProfileAlbums";
import { ProfileInsights } from "./ProfileInsights";
import { ProfileNetwork } from "./ProfileNetwork";
import { ReportForm } from "./ReportForm";

const PROFILE_REPORT_LOCATIONS = REPORT_LOCATIONS.filter((l) => !l.startsWith("RIGHT_NOW"));

// Another member's profile, as a page or over the screen it was opened
// from: pictures, facts, and what the member can do with it.

type Source = "service" | "memory" | "snapshot";
/** What the service says of a profile it does not show. */
type Unavailable = "gone" | "blocked";

export function unavailableOf(error: unknown): Unavailable | null {
  if (!(error instanceof ApiProblem)) return null;
  return error.code === "not_found" ? "gone" : error.code === "profile_blocked" ? "blocked" : null;
}

function useProfile(id: string) {
  const [detail, setDetail] = useState<Record<string, unknown> | null>(() => memoryDetail(id));
  const [source, setSource] = useState<Source | null>(() => (memoryDetail(id) ? "memory" : null));
  const [error, setError] = useState<string | null>(null);
  const [unavailable, setUnavailable] = useState<Unavailable | null>(null);
  useEffect(() => {
    let live = true;
    void profileApi().recordProfileView(id);
    loadProfileDetail(id).then((d) => {
      if (!live) return;
      setDetail(d);
      setSource("service");
      setError(null);
    }, async (e: unknown) => {
      // The service's own answer wins over any copy kept here.
      const answer = unavailableOf(e);
      if (answer) {
        if (!live) return;
        setDetail(null);
        setUnavailable(answer);
        return;
      }
      const snapshot = await profileSnapshots().get(id);
      if (!live) return;
      if (snapshot) {
        setDetail((old) => old ?? snapshot.data);
        setSource((old) => old ?? "snapshot");
      }
      setError(e instanceof Error ? e.message : String(e));
    });
    return () => {
      live = false;
    };
  }, [id]);
  return { detail, source, error, unavailable, setDetail };
}

export function ProfileScreen({ overlay = false }: { overlay?: boolean }) {
  const { t } = useTranslation();
  const { profileId = "" } = useParams();
  const navigate = useNavigate();
  const { detail, source, error, unavailable, setDetail } = useProfile(profileId);
  const name = typeof detail?.displayName === "string" ? detail.displayName : null;
  const body = (
    <ScreenFrame
      title={name ?? t("profile.title", "Profile")}
      actions={
        <button className="btn ghost" type="button" onClick={() => navigate(-1)}>
          {t("common.close", "Close")}
        </button>
      }
    >
      {source === "snapshot" && <p className="chat-sync" role="status">{t("profile.offline_copy", "Shown as you saw it last.")}</p>}
      {unavailable === "gone" && <p className="screen-empty" role="status">{t("profile.gone", "This profile isn't available any more.")}</p>}
      {unavailable === "blocked" && <p className="screen-empty" role="status">{t("profile.blocked_state", "You can't see this profile: one of you has blocked the other.")}</p>}
      {!detail && !unavailable && error && <p className="field-error" role="alert">{error}</p>}
      {!detail && !unavailable && !error && <p className="screen-empty">{t("profile.loading", "Loading profile…")}</p>}
      {detail && <ProfileBody id={profileId} detail={detail} onChange={(change) => setDetail({ ...detail, ...change })} />}
    </ScreenFrame>
  );
  return overlay ? <div className="overlay-profile" role="dialog" aria-modal="true" aria-label={name ?? t("profile.title", "Profile")}>{body}</div> : body;
}

function ProfileBody({ id, detail, onChange }: { id: string; detail: Record<string, unknown>; onChange(change: Record<string, unknown>): void }) {
  const { t } = useTranslation();
  const { unitsPreset } = usePreferences();
  // The member's own profile shows neither: they stand in the own settings.
  const own = id === useSessionStatus().userId;
  const insightsOn = useAssignmentOn("profile-insights");
  const media = Array.isArray(detail.media) ? (detail.media as { hash?: unknown }[]).map((m) => m.hash).filter((h): h is string => typeof h === "string") : [];
  const age = typeof detail.age === "number" ? detail.age : null;
  const about = typeof detail.about === "string" ? detail.about : null;
  const distance = profileDistanceText(detail, unitsPreset, distanceRegionOf(useOwnProfileQuery().data), t);
  const online = typeof detail.onlineUntil === "number" && detail.onlineUntil > Date.now();
  const notSet = t("profile.not_set", "Not set");
  const height = formatHeight(measure(detail, "heightCm"), unitsPreset) ?? notSet;
  const weight = formatWeight(measure(detail, "weightGrams"), unitsPreset) ?? notSet;
  return (
    <div className="profile">
      {media.length > 0 && (
        <div className="profile-pictures">
          {media.slice(0, 6).map((hash) => <ProfilePicture key={hash} hash={hash} size="1024x1024" />)}
        </div>
      )}
      <dl className="profile-facts">
        {age !== null && (<><dt>{t("profile.age", "Age")}</dt><dd data-fact="age">{age}</dd></>)}
        {distance !== null && (<><dt>{t("profile.distance", "Distance")}</dt><dd data-fact="distance"><bdi>{distance}</bdi></dd></>)}
        <dt>{t("profile.status", "Status")}</dt>
        <dd>{online ? t("browse_page.online", "Online") : t("profile.offline", "Offline")}</dd>
        <dt>{t("profile.height", "Height")}</dt>
        <dd data-fact="height"><bdi>{height}</bdi></dd>
        <dt>{t("profile.weight", "Weight")}</dt>
        <dd data-fact="weight"><bdi>{weight}</bdi></dd>
      </dl>
      {about && <p className="profile-about" data-fact="about" dir="auto">{about}</p>}
      <ProfileActions id={id} detail={detail} onChange={onChange} />
      {!own && <ProfileAlbums id={id} />}
      {!own && <ProfileNetwork id={id} />}
      {!own && insightsOn && <ProfileInsights id={id} />}
    </div>
  );
}

/** A body measure: the card's field, else the one of the profile's attributes. */
function measure(detail: Record<string, unknown>, field: "heightCm" | "weightGrams"): number | null {
  const attributes = (detail.attributes ?? {}) as Record<string, unknown>;
  const value = detail[field] ?? attributes[field];
  return typeof value === "number" ? value : null;
}

function failureText(error: unknown): string {
  return error instanceof Error && error.message ? error.message : String(error);
}

function ProfileActions({ id, detail, onChange }: { id: string; detail: Record<string, unknown>; onChange(change: Record<string, unknown>): void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { userId } = useSessionStatus();
  const [note, setNote] = useState<string | null>(null);
  const [reporting, setReporting] = useState(false);
  const [confirmBlock, setConfirmBlock] = useState(false);
  const favorite = detail.favorite === true;
  const offline = () => nativeLayer().connectivity.isOffline();

  const run = async (work: () => Promise<unknown>, done?: string) => {
    try {
      await work();
      if (done) showToast(done);
    } catch (error) {
      logger.warn("[profile] action failed", error);
      showToast(failureText(error));
    }
  };

  const tap = (type: number) => run(() => sendTap(id, type), t("profile.tap_sent", "Tap sent"));

  const toggleFavorite = () => run(async () => {
    const next = !favorite;
    const box = outbox();
    if (offline() && box) await box.queueAction({ kind: "favorite", profileId: id, favorite: next });
    else if (next) await serviceApi().addFavorite(id);
    else await serviceApi().removeFavorite(id);
    onChange({ favorite: next });
    window.dispatchEvent(new CustomEvent("qv:favorites-changed", { detail: { profileId: id, favorite: next } }));
  });

  return (
    <div className="profile-actions">
      <div className="field-row">
        {userId && (
          <button className="btn" type="button" onClick={() => navigate(`/chat/${encodeURIComponent(directConversationId(userId, id))}`)}>
            {t("profile.message", "Message")}
          </button>
        )}
        {TAP_TYPES.map((kind) => (
          <button key={kind.type} className="btn secondary" type="button" aria-label={t(kind.key, kind.label)} onClick={() => void tap(kind.type)}>
            {kind.emoji}
          </button>
        ))}
        <button className="btn secondary" type="button" aria-pressed={favorite} onClick={() => void toggleFavorite()}>
          {favorite ? t("profile.unfavorite", "Remove favorite") : t("profile.add_favorite", "Add favorite")}
        </button>
      </div>
      {note === null ? (
        <button className="btn ghost" type="button" onClick={() => void noteAbout(id).then((text) => setNote((old) => old ?? text))}>
          {t("profile.note", "Note")}
        </button>
      ) : (
        <div className="field-row">
          <textarea className="field" aria-label={t("profile.note_label", "Your note about this profile")} value={note} maxLength={500} onChange={(e) => setNote(e.target.value)} />
          <button className="btn" type="button" onClick={() => void run(async () => {
            await profileApi().setFavoriteNote(id, note);
            onChange({ note, favorite: true });
            setNote(null);
          }, t("profile.note_saved", "Note saved"))}>
            {t("profile.save_note", "Save note")}
          </button>
        </div>
      )}
      <div className="field-row">
        {confirmBlock ? (
          <span role="alertdialog" aria-label={t("profile.block_confirm", "Block this profile?")}>
            {t("profile.block_confirm", "Block this profile?")}{" "}
            <button className="btn" type="button" onClick={() => void run(async () => {
              await keepBeforeBlocking(id, detail);
              await profileApi().blockProfile(id);
              window.dispatchEvent(new CustomEvent("qv:profile-blocked", { detail: { profileId: id } }));
              setConfirmBlock(false);
              navigate(-1);
            }, t("profile.blocked", "Profile blocked"))}>
              {t("profile.block_yes", "Block")}
            </button>
            <button className="btn ghost" type="button" onClick={() => setConfirmBlock(false)}>{t("common.cancel", "Cancel")}</button>
          </span>
        ) : (
          <button className="btn ghost" type="button" onClick={() => setConfirmBlock(true)}>{t("profile.block", "Block")}</button>
        )}
        <button className="btn ghost" type="button" onClick={() => void run(async () => {
          await profileApi().hideProfile(id);
          navigate(-1);
        }, t("profile.hidden", "Profile hidden"))}>
          {t("profile.hide", "Hide")}
        </button>
        <button className="btn ghost" type="button" onClick={() => setReporting((r) => !r)}>{t("profile.report", "Report")}</button>
      </div>
      {reporting && (
        <ReportForm label={t("profile.report", "Report")} choices={PROFILE_REPORT_LOCATIONS} onSent={() => setReporting(false)}
          calls={{ load: () => profileApi().getProfileReport(id), send: (report) => profileApi().reportProfile(id, report) }} />
      )}
    </div>
  );
}
