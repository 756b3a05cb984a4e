import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { FullScreen } from "../components/FullScreen";
import { readKey, removeKey, writeKey } from "../lib/storage";
import { serviceApi } from "../native/useNativeBridge";
import { featureAssignments } from "../state/assignments";
import { logger } from "../state/logger";
import { showToast } from "./toasts";

// Steps of the signed-in guard after the legal agreements: account warnings,
// the inviter question and the first-run profile setup.

export function useWindowEvent(name: string, handler: () => void) {
  useEffect(() => {
    window.addEventListener(name, handler);
    return () => window.removeEventListener(name, handler);
  }, [name, handler]);
}

const SAMPLE_WARNINGS = [
  { id: "sample-1", reason: "Harassment" },
  { id: "sample-2", reason: "Spam" },
];

export function AccountWarningsStep({ userId, children }: { userId: string; children: ReactNode }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const [sample, setSample] = useState(false);
  const [busy, setBusy] = useState(false);
  const key = ["account-warnings", userId];
  const warnings = useQuery({ queryKey: key, queryFn: () => serviceApi().getAccountWarnings() });
  useWindowEvent("qv:show-account-warnings", () => setSample(true));
  const list = sample ? SAMPLE_WARNINGS : (warnings.data ?? []);
  if (list.length === 0) return <>{children}</>;

  const acknowledge = async () => {
    if (sample) return setSample(false);
    setBusy(true);
    try {
      await serviceApi().acknowledgeAccountWarnings();
      queryClient.setQueryData(key, []);
    } catch {
      showToast(t("warnings.ackFailed", "Couldn't acknowledge the warnings. Please try again."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <FullScreen icon="⚠️" title={t("warnings.title", "Warning")}>
      <p>{t("warnings.body", "Your account has violated our Community Guidelines. If this happens again, you may be banned.")}</p>
      <div className="list">
        {list.map((w) => (
          <div key={w.id} className="row">
            {String(w.reason ?? w.id)}
          </div>
        ))}
      </div>
      <a href="/settings/report-issue">{t("warnings.guidelines", "Read our guidelines")}</a>
      <div className="actions">
        <button className="btn" type="button" disabled={busy} onClick={() => void acknowledge()}>
          {t("warnings.agree", "I Understand and Agree")}
        </button>
      </div>
    </FullScreen>
  );
}

export const inviterPendingKey = (id: string) => `tovix.inviter-prompt-pending.${id}`;

export function InviterPromptStep({ userId, children }: { userId: string; children: ReactNode }) {
  const { t } = useTranslation();
  const [pending, setPending] = useState(() => readKey(inviterPendingKey(userId)) === "true");
  useWindowEvent("tovix:replay-inviter-prompt", () => setPending(true));
  const inviter = useQuery({ queryKey: ["my-inviter", userId], queryFn: () => serviceApi().getInviter(), enabled: pending });
  const clear = () => {
    removeKey(inviterPendingKey(userId));
    setPending(false);
  };
  useEffect(() => {
    if (pending && inviter.isSuccess && !inviter.data?.displayName) clear();
  });
  if (!pending || !inviter.data?.displayName) return <>{children}</>;
  const answer = (known: boolean) => {
    serviceApi()
      .answerInviter(known)
      .catch((error) => logger.warn("[inviter] answer failed", error));
    clear();
  };
  return (
    <FullScreen title={t("inviter.title", "Do you know each other personally?")}>
      <p>{inviter.data.displayName}</p>
      <div className="actions">
        <button className="btn" type="button" onClick={() => answer(true)}>
          {t("inviter.yes", "Yes, we've met")}
        </button>
        <button className="btn secondary" type="button" onClick={() => answer(false)}>
          {t("inviter.no", "No, not in person")}
        </button>
      </div>
    </FullScreen>
  );
}

export const setupDoneKey = (id: string) => `tovix.profile-setup-done.${id}`;
export const setupStepKey = (id: string) => `tovix.profile-setup-step.${id}`;
export const SETUP_WAIT_MS = 8_000;

type SetupDecision = "checking" | "wizard" | "through";

export function ProfileSetupStep({ userId, children }: { userId: string; children: ReactNode }) {
  const [decision, setDecision] = useState<SetupDecision>(() => (readKey(setupDoneKey(userId)) === "true" ? "through" : "checking"));
  useWindowEvent("tovix:replay-profile-setup", () => {
    removeKey(setupDoneKey(userId));
    setDecision("wizard");
  });

  useEffect(() => {
    if (decision !== "checking") return;
    let settled = false;
    const decide = (next: SetupDecision) => {
      if (settled) return;
      settled = true;
      setDecision(next);
    };
    const assignments = featureAssignments();
    const timer = setTimeout(() => decide("through"), SETUP_WAIT_MS);
    const cleanups: (() => void)[] = [() => clearTimeout(timer)];
    const byAssignment = () => {
      const state = assignments.state();
      if (state.updatedAt === null) return;
      decide(assignments.isOn("profile-setup") ? "wizard" : "through");
    };
    serviceApi()
      .getOwnProfile()
      .then((profile) => {
        if (profile?.setupDone) {
          writeKey(setupDoneKey(userId), "true");
          decide("through");
          return;
        }
        byAssignment();
        cleanups.push(assignments.subscribe(byAssignment));
      })
      .catch(() => decide("through"));
    return () => {
      settled = true;
      for (const c of cleanups) c();
    };
  }, [decision, userId]);

  if (decision === "wizard") {
    return (
      <ProfileSetupWizard
        userId={userId}
        onFinish={() => {
          writeKey(setupDoneKey(userId), "true");
          serviceApi()
            .completeProfileSetup()
            .catch((error) => logger.warn("[ProfileSetupGate] completing the setup failed", error));
          setDecision("through");
        }}
        onLater={() => setDecision("through")}
      />
    );
  }
  // While checking, the member already sees the screens: the check never blocks them for long.
  return <>{children}</>;
}

function ProfileSetupWizard({ userId, onFinish, onLater }: { userId: string; onFinish: () => void; onLater: () => void }) {
  const { t } = useTranslation();
  const steps = [
    t("profileSetup.photo", "Add a photo"),
    t("profileSetup.about", "Tell people about yourself"),
    t("profileSetup.details", "Add a few details"),
  ];
  const [step, setStep] = useState(() => Math.min(Number(readKey(setupStepKey(userId))) || 0, steps.length));
  useEffect(() => writeKey(setupStepKey(userId), String(step)), [step, userId]);
  const last = step === steps.length;
  return (
    <FullScreen title={step === 0 ? t("profileSetup.start", "Get started") : steps[step - 1]}>
      <div className="actions">
        {last ? (
          <button className="btn" type="button" onClick={onFinish}>
            {t("profileSetup.done", "Let's go")}
          </button>
        ) : (
          <button className="btn" type="button" onClick={() => setStep(step + 1)}>
            {step === 0 ? t("profileSetup.start", "Get started") : t("profileSetup.next", "Next")}
          </button>
        )}
        {step > 0 && (
          <button className="btn secondary" type="button" onClick={() => setStep(step - 1)}>
            {t("profileSetup.back", "Back")}
          </button>
        )}
        <button className="btn ghost" type="button" onClick={onLater}>
          {t("profileSetup.later", "Set up later")}
        </button>
      </div>
    </FullScreen>
  );
}
