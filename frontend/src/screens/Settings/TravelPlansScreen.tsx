import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { localDateText } from "../../api/accountApi";
import type { TravelPlan } from "../../api/profileApi";
import { showToast } from "../../app/toasts";
import { FormField } from "../../components/FormField";
import { ScreenFrame } from "../../components/FullScreen";
import { decodeGeohash, encodeGeohash } from "../../lib/geohash";
import { formatDateTime } from "../../lib/timeFormat";
import { profileApi } from "../../native/useNativeBridge";
import { pageGeocoder } from "../../state/geocoding";
import { logger } from "../../state/logger";
import { useSessionStatus } from "../../state/SessionProvider";
import { MapPicker } from "../Map/MapPicker";
import { PlaceSearch } from "../Map/PlaceSearch";
import { usePlaceSearch } from "../Map/usePlaceSearch";
import { draftOf, draftProblem, emptyDraft, planOf, TRAVEL_NOTES_MAX, type TravelDraft, type TravelDraftProblem } from "./travelPlanDraft";

// Settings "Travel Plans": the member's trips, each with a place, dates,
// whether the profile shows it, and notes; added, changed and deleted here.

const travelPlansKey = (user: string | null) => ["travel-plans", user ?? ""] as const;
const NAME_DELAY_MS = 400;

const PROBLEMS: Record<TravelDraftProblem, { key: string; text: string }> = {
  place: { key: "travel_plans.error_place", text: "Choose a place for the trip." },
  dates: { key: "travel_plans.error_dates", text: "Choose when the trip starts and ends." },
  order: { key: "travel_plans.error_order", text: "The trip can't end before it starts." },
  over: { key: "travel_plans.error_over", text: "This trip has already ended." },
};

const errorText = (error: unknown) => (error instanceof Error && error.message ? error.message : String(error));

/** A place's name, asked for a moment after the place last changed; its coordinates until then. */
function usePlaceName(geohash: string | null): string | null {
  const { t } = useTranslation();
  const [name, setName] = useState<{ geohash: string; label: string | null } | null>(null);
  useEffect(() => {
    if (!geohash) return;
    let live = true;
    const timer = setTimeout(() => {
      void pageGeocoder().nameOf(geohash).then((found) => live && setName({ geohash, label: found.cityDistrictLabel ?? found.label }));
    }, NAME_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [geohash]);
  if (!geohash) return null;
  if (name?.geohash === geohash && name.label) return name.label;
  const cell = decodeGeohash(geohash);
  return t("browse_location.lat_lon", "Lat {{lat}}, Lon {{lon}}", { lat: cell.latitude.toFixed(4), lon: cell.longitude.toFixed(4) });
}

function dateText(date: string, locale: string): string {
  const [year, month, day] = date.split("-").map(Number);
  if (!year || !month || !day) return date;
  return formatDateTime(new Date(year, month - 1, day), locale, { dateStyle: "medium" });
}

export function TravelPlansScreen() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const client = useQueryClient();
  const key = travelPlansKey(userId);
  const plans = useQuery({ queryKey: key, queryFn: () => profileApi().getTravelPlans(userId ?? ""), enabled: userId !== null });
  // null: no form; "new": a new trip; else the id of the trip being changed.
  const [editing, setEditing] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const store = (next: TravelPlan[]) => client.setQueryData(key, next);
  const save = async (draft: TravelDraft) => {
    const plan = planOf(draft);
    const next = editing === "new" ? await profileApi().createTravelPlan(plan) : await profileApi().updateTravelPlan(editing ?? "", plan);
    store(next);
    setEditing(null);
    showToast(t("travel_plans.saved", "Travel plan saved"));
  };
  const remove = async (id: string) => {
    setError(null);
    try {
      store(await profileApi().deleteTravelPlan(id));
      showToast(t("travel_plans.deleted", "Travel plan deleted"));
    } catch (e) {
      logger.warn("[travel] deleting a plan failed", e);
      setError(errorText(e));
    }
  };

  const items = plans.data ?? [];
  const changed = editing && editing !== "new" ? items.find((p) => p.id === editing) : undefined;
  return (
    <ScreenFrame title={t("settings.travel_plans", "Travel Plans")}>
      {plans.isError && (
        <p className="field-error" role="alert">
          {errorText(plans.error)}{" "}
          <button className="btn ghost" type="button" onClick={() => void plans.refetch()}>{t("common.refresh", "Refresh")}</button>
        </p>
      )}
      {error && <p className="field-error" role="alert">{error}</p>}
      {plans.isPending && userId && <p className="screen-empty">{t("common.loading", "Loading…")}</p>}
      {plans.isSuccess && items.length === 0 && editing === null && <p className="screen-empty">{t("travel_plans.empty", "No travel plans yet.")}</p>}
      {items.length > 0 && (
        <ul className="list" aria-label={t("settings.travel_plans", "Travel Plans")}>
          {items.map((plan) => (
            <PlanRow key={plan.id ?? `${plan.geohash}:${plan.startsAt}`} plan={plan} onEdit={() => setEditing(plan.id ?? null)} onDelete={() => plan.id && void remove(plan.id)} />
          ))}
        </ul>
      )}
      {editing === null ? (
        <button className="btn" type="button" disabled={!plans.isSuccess} onClick={() => setEditing("new")}>{t("travel_plans.add", "Add a travel plan")}</button>
      ) : (
        <PlanForm key={editing} start={changed ? draftOf(changed) : emptyDraft()} isNew={editing === "new"} onSave={save} onCancel={() => setEditing(null)} />
      )}
    </ScreenFrame>
  );
}

function PlanRow({ plan, onEdit, onDelete }: { plan: TravelPlan; onEdit(): void; onDelete(): void }) {
  const { t, i18n } = useTranslation();
  const place = usePlaceName(plan.geohash);
  const [confirm, setConfirm] = useState(false);
  return (
    <li className="row" data-plan={plan.id}>
      <span className="row-main">
        <strong>{place}</strong>{" "}
        <span>{t("travel_plans.dates", "{{from}} – {{until}}", { from: dateText(plan.startsAt, i18n.language), until: dateText(plan.endsAt, i18n.language) })}</span>
        <span className="muted"> · {plan.showOnProfile ? t("travel_plans.shown", "On your profile") : t("travel_plans.hidden", "Not on your profile")}</span>
        {plan.notes && <span className="muted"> · {plan.notes}</span>}
      </span>
      {confirm ? (
        <span role="alertdialog" aria-label={t("travel_plans.delete_confirm", "Delete this travel plan?")}>
          {t("travel_plans.delete_confirm", "Delete this travel plan?")}{" "}
          <button className="btn" type="button" onClick={() => {
            setConfirm(false);
            onDelete();
          }}>{t("travel_plans.delete", "Delete")}</button>
          <button className="btn ghost" type="button" onClick={() => setConfirm(false)}>{t("common.cancel", "Cancel")}</button>
        </span>
      ) : (
        <>
          <button className="btn ghost" type="button" disabled={!plan.id} onClick={onEdit}>{t("travel_plans.edit", "Edit")}</button>
          <button className="btn ghost" type="button" disabled={!plan.id} onClick={() => setConfirm(true)}>{t("travel_plans.delete", "Delete")}</button>
        </>
      )}
    </li>
  );
}

function PlanForm({ start, isNew, onSave, onCancel }: { start: TravelDraft; isNew: boolean; onSave(draft: TravelDraft): Promise<void>; onCancel(): void }) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState(start);
  const [query, setQuery] = useState("");
  const { results, failed } = usePlaceSearch(query);
  const [problem, setProblem] = useState<TravelDraftProblem | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const place = usePlaceName(draft.geohash);
  const change = (part: Partial<TravelDraft>) => {
    setDraft((old) => ({ ...old, ...part }));
    setProblem(null);
  };
  const choose = (lat: number, lon: number) => {
    change({ geohash: encodeGeohash(lat, lon) });
    setQuery("");
  };

  const submit = async () => {
    const found = draftProblem(draft, localDateText(Date.now()), isNew);
    setProblem(found);
    setError(null);
    if (found) return;
    setBusy(true);
    try {
      await onSave(draft);
    } catch (e) {
      logger.warn("[travel] saving a plan failed", e);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const problemText = (which: TravelDraftProblem[]) => (problem && which.includes(problem) ? t(PROBLEMS[problem].key, PROBLEMS[problem].text) : undefined);
  const title = isNew ? t("travel_plans.new", "New travel plan") : t("travel_plans.edit_title", "Edit travel plan");
  return (
    <form className="travel-plan-form" aria-label={title} aria-busy={busy} noValidate onSubmit={(e) => {
      e.preventDefault();
      void submit();
    }}>
      <h2>{title}</h2>
      <fieldset>
        <legend>{t("travel_plans.place", "Place")}</legend>
        <p data-place={draft.geohash ?? ""}>{place ?? <span className="muted">{t("travel_plans.no_place", "No place chosen yet")}</span>}</p>
        <PlaceSearch query={query} onQuery={setQuery} failed={failed} results={results} onChoose={(found) => choose(found.lat, found.lon)} />
        <MapPicker geohash={draft.geohash} onChoose={choose} />
        {problemText(["place"]) && <p className="field-error" role="alert">{problemText(["place"])}</p>}
      </fieldset>
      <div className="field-row">
        <FormField label={t("travel_plans.from", "From")} error={problemText(["dates", "order", "over"])}>
          {(props) => <input {...props} className="field" type="date" value={draft.startsAt} onChange={(e) => change({ startsAt: e.target.value })} />}
        </FormField>
        <FormField label={t("travel_plans.until", "Until")}>
          {(props) => <input {...props} className="field" type="date" min={draft.startsAt || undefined} value={draft.endsAt} onChange={(e) => change({ endsAt: e.target.value })} />}
        </FormField>
      </div>
      <label className="check">
        <input type="checkbox" checked={draft.showOnProfile} onChange={(e) => change({ showOnProfile: e.target.checked })} />
        {t("travel_plans.show_on_profile", "Show on my profile")}
      </label>
      <FormField label={t("travel_plans.notes", "Notes")}>
        {(props) => <textarea {...props} className="field" maxLength={TRAVEL_NOTES_MAX} value={draft.notes} onChange={(e) => change({ notes: e.target.value })} />}
      </FormField>
      {error && <p className="field-error" role="alert">{error}</p>}
      <div className="field-row">
        <button className="btn" type="submit" disabled={busy}>{t("common.save", "Save")}</button>
        <button className="btn ghost" type="button" onClick={onCancel}>{t("common.cancel", "Cancel")}</button>
      </div>
    </form>
  );
}
