import { useQuery, useQueryClient } from "@tanstack/react-query";
import { queryKeys } from "../api/queries";
import { serviceApi } from "../native/useNativeBridge";
import { logger } from "./logger";
import { useSessionStatus } from "./SessionProvider";

// The member's answer to personalised ads, shared by the grid's question and
// the privacy settings. A new answer changes which ads the service picks and
// what the member has agreed to, so both cached records are dropped.

export const adConsentKey = () => ["ad-consent"] as const;

/** `read` false only answers: the grid's question has no use for the current answer. */
export function useAdConsent(read = true) {
  const client = useQueryClient();
  const { userId } = useSessionStatus();
  const query = useQuery({ queryKey: adConsentKey(), queryFn: () => serviceApi().getAdConsent(), enabled: read && userId !== null });
  /** Shows the answer at once; answers whether the service kept it. */
  const set = async (personalized: boolean): Promise<boolean> => {
    const before = client.getQueryData<boolean | null>(adConsentKey()) ?? null;
    client.setQueryData(adConsentKey(), personalized);
    try {
      client.setQueryData(adConsentKey(), await serviceApi().setAdConsent(personalized));
    } catch (error) {
      logger.warn("[ads] saving the ad consent failed", error);
      client.setQueryData(adConsentKey(), before);
      return false;
    }
    client.removeQueries({ queryKey: ["ads"] });
    client.removeQueries({ queryKey: queryKeys.legalAccepted(userId ?? "") });
    return true;
  };
  return { personalized: query.data ?? null, loaded: query.isSuccess, set };
}
