import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { useSearchParams } from "react-router";
import type { Encounter } from "../../api/accountApi";
import { showToast } from "../../app/toasts";
import { conversations } from "../../data/stores";
import { formatDateTime } from "../../lib/timeFormat";
import { accountApi, serviceApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { encountersKey, failed, fromInputTime, inputTime, movedFirst } from "./healthShared";

// The encounter history: who, when, the safer-sex practices (tags from the
// service's catalogue) and a note. The chat's "We just hooked up" opens it
// with that conversation's person chosen.

interface TagOption {
  key: string;
  label: string;
}

/** The catalogue's encounter tags, labelled as the service names them (the key when it gives no label). */
function useEncounterTags(user: string): TagOption[] {
  const catalogs = useQuery({ queryKey: ["catalogs", user], queryFn: () => serviceApi().getCatalogs(), staleTime: Infinity });
  return (catalogs.data?.encounterTags ?? []).flatMap((tag) => {
    const key = typeof tag === "string" ? tag : tag?.key;
    if (typeof key !== "string" || key === "") return [];
    const label = typeof tag === "object" && typeof tag.label === "string" && tag.label ? tag.label : key;
    return [{ key, label }];
  });
}

function TagChoice({ options, chosen, onChange }: { options: TagOption[]; chosen: string[]; onChange(tags: string[]): void }) {
  const { t } = useTranslation();
  if (options.length === 0) return null;
  const toggle = (key: string, on: boolean) => onChange(on ? [...chosen, key] : chosen.filter((k) => k !== key));
  return (
    <fieldset className="field-row" aria-label={t("health.tags", "Safer-sex practices")}>
      <legend>{t("health.tags", "Safer-sex practices")}</legend>
      {options.map((o) => (
        <label key={o.key} className="check">
          <input type="checkbox" checked={chosen.includes(o.key)} onChange={(e) => toggle(o.key, e.target.checked)} />{o.label}
        </label>
      ))}
    </fieldset>
  );
}

function EncounterRow({ item, options, user }: { item: Encounter; options: TagOption[]; user: string }) {
  const { t, i18n } = useTranslation();
  const client = useQueryClient();
  const [editing, setEditing] = useState(false);
  const [tags, setTags] = useState(item.tags ?? []);
  const [note, setNote] = useState(item.note ?? "");
  const labelOf = (key: string) => options.find((o) => o.key === key)?.label ?? key;
  const run = async (work: () => Promise<unknown>) => {
    try {
      await work();
      setEditing(false);
    } catch {
      failed(t);
    }
    await client.invalidateQueries({ queryKey: encountersKey(user) });
  };
  return (
    <li className="row" data-encounter={item.id}>
      <span>
        <strong>{item.displayName}</strong> <span className="muted">{formatDateTime(item.occurredAt, i18n.language)}</span>
        {(item.tags ?? []).length > 0 && <span className="muted" data-tags={item.tags.join(",")}> · {item.tags.map(labelOf).join(", ")}</span>}
        {item.note ? ` · ${item.note}` : ""}
      </span>
      {editing ? (
        <form className="form-stack" aria-label={t("health.edit_encounter", "Edit encounter")}
          onSubmit={(e) => { e.preventDefault(); void run(() => accountApi().updateEncounter(item.id, { tags, note: note.trim() || null })); }}>
          <TagChoice options={options} chosen={tags} onChange={setTags} />
          <input aria-label={t("health.note", "Note")} placeholder={t("health.note", "Note")} value={note} onChange={(e) => setNote(e.target.value)} />
          <div className="field-row">
            <button className="btn" type="submit">{t("common.save", "Save")}</button>
            <button className="btn ghost" type="button" onClick={() => setEditing(false)}>{t("common.cancel", "Cancel")}</button>
          </div>
        </form>
      ) : (
        <button type="button" className="link" onClick={() => setEditing(true)}>{t("health.edit", "Edit")}</button>
      )}
      <button type="button" className="link" onClick={() => void run(() => accountApi().deleteEncounter(item.id))}>{t("common.remove", "Remove")}</button>
    </li>
  );
}

export function EncounterHistory({ user }: { user: string }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const [params] = useSearchParams();
  const encounters = useQuery({ queryKey: encountersKey(user), queryFn: async () => {
    await movedFirst();
    return accountApi().getEncounters();
  } });
  const options = useEncounterTags(user);
  const [people, setPeople] = useState<{ conversationId: string; profileId: string; name: string }[]>([]);
  const [person, setPerson] = useState("");
  const [typedName, setTypedName] = useState("");
  const [when, setWhen] = useState(() => inputTime(Date.now()));
  const [note, setNote] = useState("");
  const [tags, setTags] = useState<string[]>([]);
  const wanted = params.get("conversation");
  useEffect(() => {
    void conversations().list().then((list) => {
      const found = list.filter((e) => e.otherProfileId !== null).map((e) => ({
        conversationId: e.conversationId, profileId: e.otherProfileId!,
        name: e.entry.participants.find((p) => p.profileId === e.otherProfileId)?.displayName || e.entry.name || e.otherProfileId!,
      }));
      setPeople(found);
      if (wanted && found.some((p) => p.conversationId === wanted)) setPerson(wanted);
    }, (error) => logger.warn("[sexual-health] reading the conversations failed", error));
  }, [wanted]);
  const chosen = people.find((p) => p.conversationId === person);
  const add = async (e: FormEvent) => {
    e.preventDefault();
    try {
      await accountApi().createEncounter({
        occurredAt: fromInputTime(when), profileId: chosen?.profileId ?? null, displayName: chosen?.name ?? (typedName.trim() || "?"),
        tags, note: note.trim() || null, conversationId: chosen?.conversationId ?? null,
      });
      setNote("");
      setTypedName("");
      setTags([]);
    } catch (error) {
      showToast(error instanceof Error ? error.message : t("health.encounter_failed", "Could not log this encounter."));
    }
    await client.invalidateQueries({ queryKey: encountersKey(user) });
  };
  return (
    <>
      <form className="list form-stack" onSubmit={(e) => void add(e)} aria-label={t("health.add_encounter", "Log an encounter")}>
        <label className="row">
          {t("health.who", "Who")}
          <select aria-label={t("health.who", "Who")} value={person} onChange={(e) => setPerson(e.target.value)}>
            <option value="">{t("health.someone_not_listed", "Someone not listed")}</option>
            {people.map((p) => <option key={p.conversationId} value={p.conversationId}>{p.name}</option>)}
          </select>
        </label>
        {!chosen && <input aria-label={t("health.name", "Name")} placeholder={t("health.name", "Name")} value={typedName} onChange={(e) => setTypedName(e.target.value)} />}
        <input type="datetime-local" aria-label={t("health.when", "When")} value={when} onChange={(e) => setWhen(e.target.value)} />
        <TagChoice options={options} chosen={tags} onChange={setTags} />
        <input aria-label={t("health.note", "Note")} placeholder={t("health.note", "Note")} value={note} onChange={(e) => setNote(e.target.value)} />
        <button className="btn" type="submit" disabled={!when}>{t("health.log_encounter", "Log encounter")}</button>
      </form>
      {encounters.isError && <p className="field-error" role="alert">{t("common.try_again_failed", "That didn't work. Please try again.")}</p>}
      <ul className="list" aria-label={t("health.history", "History")}>
        {[...(encounters.data ?? [])].sort((a, b) => b.occurredAt - a.occurredAt).map((item) => (
          <EncounterRow key={item.id} item={item} options={options} user={user} />
        ))}
      </ul>
    </>
  );
}
