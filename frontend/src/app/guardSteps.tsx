import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { queryKeys } from "../api/queries";
import { FullScreen } from "../components/FullScreen";
import { readKey, removeKey } from "../lib/storage";
import { serviceApi } from "../native/useNativeBridge";
import { logger } from "../state/logger";
import { pictureUrl } from "../state/pictures";
import { guidelinesUrl, openOutside } from "./openOutside";
import { showToast } from "./toasts";

// Steps of the signed-in guard after the legal agreements: account warnings
// and the inviter question.

/** Listens to a window event for the component's life; the latest handler answers. */
export function useWindowEvent(name: string, handler: () => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const listener = () => latest.current();
    window.addEventListener(name, listener);
    return () => window.removeEventListener(name, listener);
  }, [name]);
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
  const key = queryKeys.accountWarnings(userId);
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
      showToast(t("warnings.ack_failed", "Couldn't acknowledge the warnings. Please try again."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <FullScreen icon="⚠" title={t("warnings.title", "Warning")}>
      <p>{t("warnings.body", "Your account has violated our Community Guidelines. If this happens again, you may be banned.")}</p>
      <div className="list">
        {list.map((w) => (
          <div key={w.id} className="row">
            {String(w.reason ?? w.id)}
          </div>
        ))}
      </div>
      <a href={guidelinesUrl()} onClick={(e) => {
        e.preventDefault();
        openOutside(guidelinesUrl());
      }}>{t("warnings.guidelines", "Read our guidelines")}</a>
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
  const inviter = useQuery({
    queryKey: queryKeys.inviter(userId),
    queryFn: async () => (await serviceApi().getInviter()) ?? null,
    enabled: pending,
  });
  const noInviter = inviter.isSuccess && !inviter.data?.displayName;
  useEffect(() => {
    if (!pending || !noInviter) return;
    removeKey(inviterPendingKey(userId));
    setPending(false);
  }, [pending, noInviter, userId]);
  if (!pending || !inviter.data?.displayName) return <>{children}</>;
  const photo = pictureUrl(inviter.data.primaryMediaHash, "320x320");
  const answer = (known: boolean) => {
    setPending(false);
    // The question stays pending (for the next start) until the service has the answer.
    serviceApi()
      .answerInviter(known)
      .then(() => removeKey(inviterPendingKey(userId)))
      .catch((error) => logger.warn("[inviter] answer failed", error));
  };
  return (
    <FullScreen title={t("inviter.title", "Do you know each other personally?")}>
      <div className="inviter">
        {/* The name stands beside it, so the photo needs no text of its own. */}
        {photo && <img className="inviter-photo" src={photo} alt="" width={160} height={160} />}
        <p>{inviter.data.displayName}</p>
      </div>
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
