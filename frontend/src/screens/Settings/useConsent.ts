import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { queryKeys, useLegalAcceptedQuery } from "../../api/queries";
import type { AcceptedLegal } from "../../api/serviceApi";
import { showToast } from "../../app/toasts";
import { accountApi } from "../../native/useNativeBridge";
import { useSessionStatus } from "../../state/SessionProvider";

// One consent of the member's accepted record: whether it is given, and
// giving or withdrawing it. The service's answer becomes the cached record;
// a failure keeps the record as it was and says so.

export function useConsent(consent: string, withdrawCall?: () => Promise<AcceptedLegal | undefined>) {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const user = userId ?? "";
  const client = useQueryClient();
  const legal = useLegalAcceptedQuery(user);
  const [busy, setBusy] = useState(false);

  const run = async (call: () => Promise<AcceptedLegal | undefined>): Promise<boolean> => {
    setBusy(true);
    try {
      const accepted = await call();
      if (accepted) client.setQueryData(queryKeys.legalAccepted(user), accepted);
      return true;
    } catch (error) {
      showToast(error instanceof Error ? error.message : t("legal.consent_failed", "Failed to accept legal agreements"));
      return false;
    } finally {
      setBusy(false);
    }
  };

  return {
    given: (legal.data?.consents ?? []).includes(consent),
    loaded: legal.data !== undefined,
    busy: busy || legal.isLoading,
    give: () => run(() => accountApi().giveHealthConsents([consent])),
    withdraw: () => run(withdrawCall ?? (() => Promise.resolve(undefined))),
  };
}
