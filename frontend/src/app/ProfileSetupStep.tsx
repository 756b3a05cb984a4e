import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { queryKeys, useOwnProfileQuery } from "../api/queries";
import type { OwnProfile } from "../api/serviceApi";
import { FormField } from "../components/FormField";
import { FullScreen } from "../components/FullScreen";
import { ownMirrorStore } from "../data/ownMirrorStore";
import { BannedTermsError, humanMessage } from "../lib/errors";
import { readKey, removeKey, writeKey } from "../lib/storage";
import { serviceApi } from "../native/useNativeBridge";
import { featureAssignments } from "../state/assignments";
import { logger } from "../state/logger";
import { useWindowEvent } from "./guardSteps";

// The first-run profile setup: the member's name, a few words about them and
// their age, saved to the own profile. Only a saved profile counts as set up.

export const setupDoneKey = (id: string) => `tovix.profile-setup-done.${id}`;
export const setupStepKey = (id: string) => `tovix.profile-setup-step.${id}`;
export const SETUP_WAIT_MS = 8_000;

export const NAME_MAX = 15;
export const ABOUT_MAX = 255;

type SetupDecision = "checking" | "wizard" | "through";

export function ProfileSetupStep({ userId, children }: { userId: string; children: ReactNode }) {
  const [decision, setDecision] = useState<SetupDecision>(() => (readKey(setupDoneKey(userId)) === "true" ? "through" : "checking"));
  const profile = useOwnProfileQuery(decision !== "through");
  useWindowEvent("tovix:replay-profile-setup", () => {
    removeKey(setupDoneKey(userId));
    setDecision("wizard");
  });

  // A profile restored from a backup is set up already: the service is told so.
  useEffect(() => {
    if (decision !== "checking") return;
    let alive = true;
    void ownMirrorStore().hasRestoredProfile().then((restored) => {
      if (!alive || !restored) return;
      serviceApi().completeProfileSetup().catch((error) => logger.warn("[ProfileSetup] marking a restored profile as set up failed", error));
      writeKey(setupDoneKey(userId), "true");
      setDecision("through");
    }, (error) => logger.warn("[ProfileSetupGate] checking for a restored profile failed", error));
    return () => {
      alive = false;
    };
  }, [decision, userId]);

  const setupDone = profile.data?.setupDone === true;
  const loaded = profile.isSuccess;
  const failed = profile.isError;
  useEffect(() => {
    if (decision !== "checking") return;
    if (failed) return setDecision("through");
    if (!loaded) return;
    if (setupDone) {
      writeKey(setupDoneKey(userId), "true");
      return setDecision("through");
    }
    const assignments = featureAssignments();
    const byAssignment = () => {
      if (assignments.state().updatedAt === null) return;
      setDecision(assignments.isOn("profile-setup") ? "wizard" : "through");
    };
    byAssignment();
    const unsubscribe = assignments.subscribe(byAssignment);
    const timer = setTimeout(() => setDecision((d) => (d === "checking" ? "through" : d)), SETUP_WAIT_MS);
    return () => {
      unsubscribe();
      clearTimeout(timer);
    };
  }, [decision, loaded, failed, setupDone, userId]);

  if (decision === "wizard") {
    return (
      <ProfileSetupWizard
        userId={userId}
        profile={profile.data ?? {}}
        onFinish={() => {
          writeKey(setupDoneKey(userId), "true");
          setDecision("through");
        }}
        onLater={() => setDecision("through")}
      />
    );
  }
  // While checking, the member already sees the screens: the check never blocks them for long.
  return <>{children}</>;
}

interface Draft {
  displayName: string;
  about: string;
  age: string;
}

/** The fields that differ from the stored profile, as the service takes them; or the first problem. */
export function setupChanges(draft: Draft, profile: OwnProfile): { changes: Record<string, unknown> } | { problem: "name" | "about" | "age" } {
  const name = draft.displayName.trim();
  const about = draft.about.trim();
  if (name === "" || [...name].length > NAME_MAX) return { problem: "name" };
  if ([...about].length > ABOUT_MAX) return { problem: "about" };
  const age = draft.age.trim() === "" ? null : Number(draft.age);
  if (age !== null && !(Number.isInteger(age) && age >= 18 && age <= 99)) return { problem: "age" };
  const changes: Record<string, unknown> = {};
  if (name !== (profile.displayName ?? "")) changes.displayName = name;
  if ((about || null) !== ((profile.about as string | null | undefined) || null)) changes.about = about || null;
  if (age !== null && age !== profile.age) changes.age = age;
  return { changes };
}

const STEPS = 4;

function ProfileSetupWizard({ userId, profile, onFinish, onLater }: {
  userId: string; profile: OwnProfile; onFinish: () => void; onLater: () => void;
}) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const [step, setStep] = useState(() => Math.min(Number(readKey(setupStepKey(userId))) || 0, STEPS - 1));
  const [draft, setDraft] = useState<Draft>(() => ({
    displayName: profile.displayName ?? "",
    about: typeof profile.about === "string" ? profile.about : "",
    age: typeof profile.age === "number" ? String(profile.age) : "",
  }));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => writeKey(setupStepKey(userId), String(step)), [step, userId]);

  const checked = setupChanges(draft, profile);
  const problemText = (problem: "name" | "about" | "age") =>
    problem === "name" ? t("profile_setup.name_error", "Enter a name of up to {{max}} characters.", { max: NAME_MAX })
      : problem === "about" ? t("profile_setup.about_error", "Keep it to {{max}} characters.", { max: ABOUT_MAX })
        : t("profile_setup.age_error", "Enter an age from 18 to 99.");
  const fieldProblem = "problem" in checked ? checked.problem : null;
  const stepField = (["name", "about", "age"] as const)[step - 1] ?? null;
  const blocked = stepField !== null && fieldProblem === stepField;

  const finish = async () => {
    if ("problem" in checked) return;
    setBusy(true);
    setError(null);
    try {
      if (Object.keys(checked.changes).length > 0) {
        const saved = await serviceApi().patchOwnProfile(checked.changes);
        if (saved) queryClient.setQueryData(queryKeys.ownProfile(), saved);
      }
      await serviceApi().completeProfileSetup();
      onFinish();
    } catch (e) {
      logger.warn("[ProfileSetupGate] saving the profile failed", e);
      setError(e instanceof BannedTermsError
        ? t("profile_setup.banned_terms", "Your profile contains words that aren't allowed. Nothing was saved.")
        : humanMessage(e, t("profile_setup.save_failed", "Couldn't save your profile. Please try again.")));
    } finally {
      setBusy(false);
    }
  };

  const errorFor = (name: "name" | "about" | "age") =>
    fieldProblem === name && (name !== "name" || draft.displayName !== "") ? problemText(name) : null;

  const titles = [
    t("profile_setup.start", "Get started"),
    t("profile_setup.name_title", "What should people call you?"),
    t("profile_setup.about_title", "Tell people about yourself"),
    t("profile_setup.age_title", "How old are you?"),
  ];
  const last = step === STEPS - 1;
  return (
    <FullScreen title={titles[step]}>
      {step === 0 && <p>{t("profile_setup.intro", "A name and a few words help people get to know you.")}</p>}
      {step === 1 && (
        <FormField label={t("profile_setup.name", "Name")} error={errorFor("name")}>
          {(p) => (
            <input {...p} className="field" maxLength={NAME_MAX * 2} autoComplete="nickname" value={draft.displayName}
              onChange={(e) => setDraft({ ...draft, displayName: e.target.value })} />
          )}
        </FormField>
      )}
      {step === 2 && (
        <FormField label={t("profile_setup.about", "About you")} error={errorFor("about")}>
          {(p) => <textarea {...p} className="field" rows={4} value={draft.about} onChange={(e) => setDraft({ ...draft, about: e.target.value })} />}
        </FormField>
      )}
      {step === 3 && (
        <FormField label={t("profile_setup.age", "Age")} error={errorFor("age")}>
          {(p) => <input {...p} className="field" inputMode="numeric" value={draft.age} onChange={(e) => setDraft({ ...draft, age: e.target.value })} />}
        </FormField>
      )}
      {error && <p role="alert">{error}</p>}
      <div className="actions">
        {last ? (
          <button className="btn" type="button" disabled={busy || fieldProblem !== null} onClick={() => void finish()}>
            {t("profile_setup.done", "Let's go")}
          </button>
        ) : (
          <button className="btn" type="button" disabled={blocked} onClick={() => setStep(step + 1)}>
            {step === 0 ? t("profile_setup.start", "Get started") : t("profile_setup.next", "Next")}
          </button>
        )}
        {step > 0 && (
          <button className="btn secondary" type="button" onClick={() => setStep(step - 1)}>
            {t("profile_setup.back", "Back")}
          </button>
        )}
        <button className="btn ghost" type="button" onClick={onLater}>
          {t("profile_setup.later", "Set up later")}
        </button>
      </div>
    </FullScreen>
  );
}
