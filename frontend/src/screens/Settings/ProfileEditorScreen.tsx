import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ConnectionsSection } from "./ConnectionsSection";
import { MusicSection } from "./MusicSection";
import { queryKeys, useOwnProfileQuery } from "../../api/queries";
import { FormField } from "../../components/FormField";
import { ScreenFrame } from "../../components/FullScreen";
import { BannedTermsError } from "../../lib/errors";
import {
  editProblems, profilePatch, profileTexts, SOCIAL_NETWORKS, VISIBILITY_FIELDS, type ProfileTexts, type SocialNetwork, type VisibilityField,
} from "../../lib/profileEdit";
import { profileApi, serviceApi } from "../../native/useNativeBridge";
import { useSessionStatus } from "../../state/SessionProvider";
import { SwitchRow } from "./components/SettingRows";

// The own profile's text fields: name, about, age and the social handles.

const SOCIAL_LABELS: Record<SocialNetwork, { key: string; text: string }> = {
  instagram: { key: "profile_editor.instagram", text: "Instagram" },
  twitter: { key: "profile_editor.twitter", text: "X (Twitter)" },
  facebook: { key: "profile_editor.facebook", text: "Facebook" },
  onlyfans: { key: "profile_editor.onlyfans", text: "OnlyFans" },
  justforfans: { key: "profile_editor.justforfans", text: "JustFor.Fans" },
};

const VISIBILITY_LABELS: Record<VisibilityField, { key: string; text: string }> = {
  showAge: { key: "profile_editor.show_age", text: "Show my age" },
  showPosition: { key: "profile_editor.show_position", text: "Show my position" },
  showTribes: { key: "profile_editor.show_tribes", text: "Show my tribes" },
  showOrientation: { key: "profile_editor.show_orientation", text: "Show my orientation" },
  showDistance: { key: "profile_editor.show_distance", text: "Show my distance" },
};

/** The refused words of one field, while its text is still the refused one. */
function refusedWords(fields: Record<string, unknown>, field: string, current: string): string[] {
  const entry = fields[field] as { value?: unknown; terms?: unknown } | undefined;
  if (!entry || entry.value !== current.trim() || !Array.isArray(entry.terms)) return [];
  return entry.terms.filter((t): t is string => typeof t === "string");
}

export function ProfileEditorScreen() {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const profile = useOwnProfileQuery();
  const { userId } = useSessionStatus();
  // The songs belong to the profile as others see it.
  const songs = useQuery({
    queryKey: ["favorite-songs", userId ?? ""], queryFn: () => profileApi().getSpotifyFavoriteSongIds(userId ?? ""), enabled: userId !== null,
  });
  const [loaded, setLoaded] = useState<ProfileTexts | null>(null);
  const [texts, setTexts] = useState<ProfileTexts | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [banned, setBanned] = useState<Record<string, unknown>>({});
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!profile.data || loaded) return;
    const fields = profileTexts(profile.data);
    setLoaded(fields);
    setTexts(fields);
  }, [profile.data, loaded]);

  if (!texts || !loaded) {
    return (
      <ScreenFrame title={t("settings.profile_editor", "Edit Profile")}>
        {profile.isError ? <p className="field-error" role="alert">{String((profile.error as Error)?.message ?? profile.error)}</p>
          : <p className="screen-empty">{t("profile_editor.loading", "Loading your profile…")}</p>}
      </ScreenFrame>
    );
  }

  const problems = editProblems(texts);
  const patch = profilePatch(loaded, texts);
  const save = async () => {
    setSaving(true);
    setMessage(null);
    try {
      const saved = await serviceApi().patchOwnProfile(patch);
      if (saved) queryClient.setQueryData(queryKeys.ownProfile(), saved);
      setLoaded(texts);
      setBanned({});
      setMessage(t("profile_editor.saved", "Saved."));
    } catch (error) {
      if (error instanceof BannedTermsError) setBanned(error.fields);
      setMessage(error instanceof Error ? error.message : String(error));
    } finally {
      setSaving(false);
    }
  };
  const nameWords = refusedWords(banned, "displayName", texts.displayName);
  const aboutWords = refusedWords(banned, "aboutMe", texts.about);
  const wordsText = (words: string[]) => (words.length ? t("profile_editor.refused_words", "Not allowed: {{words}}", { words: words.join(", ") }) : null);

  return (
    <ScreenFrame title={t("settings.profile_editor", "Edit Profile")}>
      <form className="profile-editor" onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}>
        <FormField label={t("profile_editor.display_name", "Display name")}
          error={problems.includes("name_too_long") ? t("profile_editor.name_too_long", "At most 15 characters.") : wordsText(nameWords)}>
          {(field) => <input {...field} className="field" value={texts.displayName} onChange={(e) => setTexts({ ...texts, displayName: e.target.value })} />}
        </FormField>
        <FormField label={t("profile_editor.about", "About me")}
          error={problems.includes("about_too_long") ? t("profile_editor.about_too_long", "At most 255 characters.") : wordsText(aboutWords)}>
          {(field) => <textarea {...field} className="field" value={texts.about} onChange={(e) => setTexts({ ...texts, about: e.target.value })} />}
        </FormField>
        <FormField label={t("profile_editor.age", "Age")} error={problems.includes("age_out_of_range") ? t("profile_editor.age_range", "Between 18 and 99.") : null}>
          {(field) => <input {...field} className="field" inputMode="numeric" value={texts.age} onChange={(e) => setTexts({ ...texts, age: e.target.value })} />}
        </FormField>
        {SOCIAL_NETWORKS.map((network) => (
          <FormField key={network} label={t(SOCIAL_LABELS[network].key, SOCIAL_LABELS[network].text)}>
            {(field) => <input {...field} className="field" value={texts.social[network]}
              onChange={(e) => setTexts({ ...texts, social: { ...texts.social, [network]: e.target.value } })} />}
          </FormField>
        ))}
        <section className="list" aria-label={t("profile_editor.visibility", "What others see")}>
          {VISIBILITY_FIELDS.map((field) => (
            <SwitchRow key={field} label={t(VISIBILITY_LABELS[field].key, VISIBILITY_LABELS[field].text)} checked={texts.visibility[field]}
              onChange={(on) => setTexts({ ...texts, visibility: { ...texts.visibility, [field]: on } })} />
          ))}
        </section>
        {message && <p role="status">{message}</p>}
        <button className="btn" type="submit" disabled={saving || problems.length > 0 || Object.keys(patch).length === 0}>
          {t("profile_editor.save", "Save")}
        </button>
      </form>
      {songs.isError && <p className="field-error" role="alert">{songs.error instanceof Error ? songs.error.message : String(songs.error)}</p>}
      <MusicSection songIds={songs.data ?? NO_SONGS} />
      <ConnectionsSection />
    </ScreenFrame>
  );
}

const NO_SONGS: readonly string[] = [];
