import type { ReactNode } from "react";
import { Navigate } from "react-router";
import { useSessionStatus } from "../state/SessionProvider";
import { LoadingScreen } from "../screens/Loading/LoadingScreen";
import { LegalAgreementsStep } from "./LegalAgreementsStep";
import { RestoreOfferStep } from "./RestoreOfferStep";
import { AccountWarningsStep, InviterPromptStep } from "./guardSteps";
import { ProfileSetupStep } from "./ProfileSetupStep";

/** Only for a signed-in member: the loading screen first, sign-in without one. */
export function SignedInOnly({ children }: { children: (userId: string) => ReactNode }) {
  const session = useSessionStatus();
  if (session.isLoading) return <LoadingScreen />;
  if (!session.userId) return <Navigate to="/auth/sign-in" replace />;
  return <>{children(session.userId)}</>;
}

/** In front of every screen that needs a signed-in member, with the steps each member goes through once. */
export function SignedInGuard({ children }: { children: ReactNode }) {
  return <SignedInOnly>{(id) => <GuardSteps userId={id}>{children}</GuardSteps>}</SignedInOnly>;
}

function GuardSteps({ userId: id, children }: { userId: string; children: ReactNode }) {
  return (
    <RestoreOfferStep userId={id}>
      <LegalAgreementsStep userId={id}>
        <AccountWarningsStep userId={id}>
          <InviterPromptStep userId={id}>
            <ProfileSetupStep userId={id}>{children}</ProfileSetupStep>
          </InviterPromptStep>
        </AccountWarningsStep>
      </LegalAgreementsStep>
    </RestoreOfferStep>
  );
}
