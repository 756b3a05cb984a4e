import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { ARRIVAL_MINUTES, SPOT_CATEGORIES, type CruisingPrefs, type CruisingSpot } from "../../../api/rightNowApi";
import { showToast } from "../../../app/toasts";
import { decodeGeohash } from "../../../lib/geohash";
import { remoteMediaUri } from "../../../lib/media/mediaUri";
import { rightNowApi } from "../../../native/useNativeBridge";
import { uploadSpotPhotoFile } from "../../Media/sendMedia";
import { NowMap } from "../../Map/NowMap";
import { cruisingAnonymous, cruisingAnonymousChoice, setCruisingAnonymous } from "../nowChoices";
import { errorText, nowKeys } from "../nowKeys";
import { useListOrMap } from "./ListOrMap";

// Cruising spots around the member: suggesting, voting, checking in,
// announcing an arrival, asking someone there for a chat, the spot's photo,
// withdrawing or editing one's own suggestion, checking out or calling off an
// arrival, and the automatic and anonymous check-in.

/** An announced arrival; the service does not list it with the spots, so the page keeps it. */
interface Arrival { spotId: string; minutes: number }

const categoryText = (c: string) => c.replace("_", " ").replace(/^./, (x) => x.toUpperCase());

/** Runs a spot change and drops the cached spots: after a success only, or always. */
function useSpotAction() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const dropSpots = () => {
    client.removeQueries({ queryKey: ["cruising-spot"] });
    return client.invalidateQueries({ queryKey: ["cruising-spots"] });
  };
  return async (work: () => Promise<unknown>, drop: "always" | "on-success" = "always"): Promise<boolean> => {
    let done = false;
    try {
      await work();
      done = true;
    } catch (error) {
      showToast(errorText(error, t("common.try_again_failed", "That didn't work. Please try again.")));
    }
    if (done || drop === "always") await dropSpots();
    return done;
  };
}

function SpotEditor({ spot, geohash, onDone }: { spot: CruisingSpot; geohash: string; onDone(): void }) {
  const { t } = useTranslation();
  const act = useSpotAction();
  const [name, setName] = useState(spot.name);
  const [description, setDescription] = useState(spot.description ?? "");
  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (await act(() => rightNowApi().editCruisingSpot(spot.id, { name, description, geohash }), "on-success")) onDone();
  };
  return (
    <form className="form-stack" onSubmit={(e) => void save(e)} aria-label={t("cruising.edit", "Edit spot")}>
      <input aria-label={t("cruising.name", "Spot name")} value={name} onChange={(e) => setName(e.target.value)} />
      <input aria-label={t("cruising.description", "Description")} placeholder={t("cruising.description", "Description")} value={description} onChange={(e) => setDescription(e.target.value)} />
      <div className="field-row">
        <button className="btn" type="submit" disabled={name.trim() === ""}>{t("common.save", "Save")}</button>
        <button className="btn ghost" type="button" onClick={onDone}>{t("common.cancel", "Cancel")}</button>
      </div>
    </form>
  );
}

function SpotPhoto({ spot, geohash }: { spot: CruisingSpot; geohash: string }) {
  const { t } = useTranslation();
  const act = useSpotAction();
  const [adding, setAdding] = useState(false);
  const add = async (file: File | undefined) => {
    if (!file) return;
    setAdding(true);
    await act(() => uploadSpotPhotoFile(spot.id, file, geohash));
    setAdding(false);
  };
  if (spot.photoUrl) {
    return (
      <span className="spot-photo">
        <img className="now-photo" src={remoteMediaUri(spot.photoUrl)} alt={t("cruising.photo", "Photo of {{name}}", { name: spot.name })} />
        {spot.photoMine
          ? <button type="button" className="link" onClick={() => void act(() => rightNowApi().removeCruisingSpotPhoto(spot.id))}>{t("right_now.photo_remove", "Remove photo")}</button>
          : <button type="button" className="link" onClick={() => void act(async () => {
            await rightNowApi().reportCruisingSpotPhoto(spot.id);
            showToast(t("cruising.photo_reported", "Thanks, we'll look at this photo."));
          })}>{t("cruising.photo_report", "Report photo")}</button>}
      </span>
    );
  }
  return (
    <label className={adding ? "btn ghost disabled" : "btn ghost"}>
      {t("cruising.photo_add", "Add a photo")}
      <input type="file" accept="image/*" hidden disabled={adding} aria-label={t("cruising.photo_add_to", "Add a photo of {{name}}", { name: spot.name })}
        onChange={(e) => { void add(e.target.files?.[0]); e.target.value = ""; }} />
    </label>
  );
}

/** The persons checked in at a spot; an anonymous one can be asked for a chat. */
function SpotPeople({ spot }: { spot: CruisingSpot }) {
  const { t } = useTranslation();
  const act = useSpotAction();
  const others = (spot.present ?? []).filter((p) => !p.me);
  if (others.length === 0) return null;
  const ask = (handle: string) => act(async () => {
    await rightNowApi().requestCruisingChat(spot.id, handle);
    showToast(t("cruising.chat_requested", "Chat request sent."));
  });
  return (
    <ul className="list" aria-label={t("cruising.people_here", "People here")}>
      {others.map((person) => (
        <li key={person.handle} className="row" data-handle={person.handle}>
          {person.revealed
            ? <span>{person.revealed.displayName ?? ""}{person.revealed.age ? `, ${person.revealed.age}` : ""}</span>
            : (
              <>
                <span className="muted">{t("cruising.anonymous_person", "Someone anonymous")}</span>
                <button type="button" className="btn ghost" onClick={() => void ask(person.handle)}>{t("cruising.ask_chat", "Ask for a chat")}</button>
              </>
            )}
        </li>
      ))}
    </ul>
  );
}

/** The automatic check-in: shown at once, loaded again from the service afterwards. */
function AutoCheckIn() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const prefs = useQuery({ queryKey: nowKeys.cruisingPrefs(), queryFn: () => rightNowApi().getCruisingPrefs() });
  const change = async (autoCheckIn: boolean) => {
    client.setQueryData<CruisingPrefs>(nowKeys.cruisingPrefs(), { autoCheckIn });
    try {
      await rightNowApi().setCruisingAutoCheckIn(autoCheckIn);
    } catch (error) {
      showToast(errorText(error, t("common.try_again_failed", "That didn't work. Please try again.")));
    }
    await client.invalidateQueries({ queryKey: nowKeys.cruisingPrefs() });
  };
  return (
    <label className="field-row">
      <input type="checkbox" disabled={!prefs.isSuccess} checked={prefs.data?.autoCheckIn ?? false} onChange={(e) => void change(e.target.checked)} />
      {t("cruising.auto_check_in", "Check me in automatically when I'm at a spot")}
    </label>
  );
}

function SpotRow({ spot, geohash, minutes, onMinutes, arrival, onArrival }: {
  spot: CruisingSpot; geohash: string; minutes: number; onMinutes(m: number): void; arrival: Arrival | null; onArrival(a: Arrival | null): void;
}) {
  const { t } = useTranslation();
  const act = useSpotAction();
  const [editing, setEditing] = useState(false);
  const checkedIn = (spot.present ?? []).some((p) => p.me);
  const arriving = arrival?.spotId === spot.id ? arrival : null;
  const vote = (choice: "confirm" | "reject") => act(async () => {
    const answer = await rightNowApi().voteOnCruisingSpot(spot, choice, geohash);
    if (answer?.status === "approved" && spot.status === "pending") showToast(t("cruising.confirmed", "This spot is now confirmed."));
    if (answer?.status === "rejected") showToast(t("cruising.removed", "This spot was removed."));
  });
  const withdraw = () => act(async () => {
    await rightNowApi().withdrawCruisingSpot(spot.id);
    showToast(t("cruising.withdrawn", "Your suggestion was withdrawn."));
  }, "on-success");
  const announce = () => act(async () => {
    await rightNowApi().announceCruisingArrival(spot.id, minutes, cruisingAnonymous());
    onArrival({ spotId: spot.id, minutes });
  });
  const cancelArrival = () => act(async () => {
    await rightNowApi().cancelCruisingArrival();
    onArrival(null);
  });
  return (
    <li className="row" data-spot={spot.id} data-vote={spot.myVote ?? "none"}>
      <span>
        <strong>{spot.name}</strong> <span className="muted">{categoryText(spot.category)}{spot.status === "pending" ? ` · ${t("cruising.pending", "Under review")}` : ""}</span>
        {spot.description && <span className="now-text"> {spot.description}</span>}
      </span>
      <SpotPhoto spot={spot} geohash={geohash} />
      <SpotPeople spot={spot} />
      {editing && <SpotEditor spot={spot} geohash={geohash} onDone={() => setEditing(false)} />}
      {!spot.mine && (
        <>
          <button type="button" className="btn ghost" aria-pressed={spot.myVote === "confirm"} onClick={() => void vote("confirm")}>{t("cruising.confirm", "It's real")}</button>
          <button type="button" className="btn ghost" aria-pressed={spot.myVote === "reject"} onClick={() => void vote("reject")}>{t("cruising.reject", "Not a spot")}</button>
        </>
      )}
      {(spot.mine || spot.photoMine) && !editing && <button type="button" className="link" onClick={() => setEditing(true)}>{t("cruising.edit", "Edit spot")}</button>}
      {spot.mine && spot.status === "pending" && <button type="button" className="link danger" onClick={() => void withdraw()}>{t("cruising.withdraw", "Withdraw suggestion")}</button>}
      {checkedIn
        ? (
          <>
            <span className="muted" data-checked-in="true">{t("cruising.checked_in", "You're checked in here")}</span>
            <button type="button" className="btn ghost" onClick={() => void act(() => rightNowApi().checkOutOfCruisingSpot())}>{t("cruising.check_out", "Check out")}</button>
          </>
        )
        : <button type="button" className="btn ghost" onClick={() => void act(() => rightNowApi().checkInAtCruisingSpot(spot.id, geohash, cruisingAnonymous()))}>{t("cruising.check_in", "Check in")}</button>}
      {arriving
        ? (
          <>
            <span className="muted" data-arriving={arriving.minutes}>{t("cruising.arriving", "You're on your way ({{count}} min)", { count: arriving.minutes })}</span>
            <button type="button" className="btn ghost" onClick={() => void cancelArrival()}>{t("cruising.cancel_arrival", "Cancel arrival")}</button>
          </>
        )
        : !checkedIn && (
          <>
            <select aria-label={t("cruising.arrival_minutes", "Arriving in")} value={minutes} onChange={(e) => onMinutes(Number(e.target.value))}>
              {ARRIVAL_MINUTES.map((m) => <option key={m} value={m}>{t("cruising.minutes", "{{count}} min", { count: m })}</option>)}
            </select>
            <button type="button" className="btn ghost" onClick={() => void announce()}>{t("cruising.announce", "On my way")}</button>
          </>
        )}
    </li>
  );
}

export function Spots({ geohash }: { geohash: string | null }) {
  const { t } = useTranslation();
  const act = useSpotAction();
  const area = geohash ? geohash.slice(0, 4) : null;
  const spots = useQuery({ queryKey: nowKeys.spots(area), queryFn: () => rightNowApi().getCruisingSpots(area!), enabled: area !== null });
  const { asMap, toggle } = useListOrMap();
  const [name, setName] = useState("");
  const [category, setCategory] = useState<string>("park");
  const [minutes, setMinutes] = useState<number>(15);
  const client = useQueryClient();
  // Kept in the cache so that it outlives a switch of tabs.
  const arrival = useQuery({ queryKey: nowKeys.cruisingArrival(), queryFn: () => null as Arrival | null, staleTime: Infinity, gcTime: Infinity });
  const setArrival = (value: Arrival | null) => client.setQueryData(nowKeys.cruisingArrival(), value);
  const [anonymous, setAnonymous] = useState(cruisingAnonymousChoice);
  const suggest = (e: FormEvent) => {
    e.preventDefault();
    if (!geohash) return;
    const { latitude, longitude } = decodeGeohash(geohash);
    void act(async () => {
      await rightNowApi().suggestCruisingSpot({ name, description: null, category, lat: latitude, lon: longitude });
      setName("");
      showToast(t("cruising.suggested", "Thanks! Your suggestion will be reviewed."));
    }, "on-success");
  };
  if (!geohash) return <p className="screen-empty">{t("cruising.location_required", "Your current location is missing. Update your location and try again.")}</p>;
  const list = spots.data ?? [];
  return (
    <>
      <AutoCheckIn />
      <label className="field-row">
        <input type="checkbox" checked={anonymous} onChange={(e) => { setCruisingAnonymous(e.target.checked); setAnonymous(e.target.checked); }} />
        {t("cruising.anonymous", "Check in anonymously")}
      </label>
      {toggle}
      {asMap ? <NowMap center={decodeGeohash(geohash)} spots={list} /> : (
        <ul className="list" aria-label={t("cruising.spots", "Cruising spots")}>
          {spots.isSuccess && list.length === 0 && <li className="screen-empty">{t("cruising.none", "No spots around here yet.")}</li>}
          {list.map((spot) => <SpotRow key={spot.id} spot={spot} geohash={geohash} minutes={minutes} onMinutes={setMinutes} arrival={arrival.data ?? null} onArrival={setArrival} />)}
        </ul>
      )}
      <form className="list form-stack" onSubmit={suggest} aria-label={t("cruising.suggest", "Suggest a spot here")}>
        <input aria-label={t("cruising.name", "Spot name")} placeholder={t("cruising.name", "Spot name")} value={name} onChange={(e) => setName(e.target.value)} />
        <select aria-label={t("cruising.category", "Kind of place")} value={category} onChange={(e) => setCategory(e.target.value)}>
          {SPOT_CATEGORIES.map((c) => <option key={c} value={c}>{categoryText(c)}</option>)}
        </select>
        <button className="btn" type="submit" disabled={name.trim() === ""}>{t("cruising.suggest", "Suggest a spot here")}</button>
      </form>
    </>
  );
}
