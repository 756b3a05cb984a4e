import { useEffect, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { isManagerMode, type RuntimeContext } from "../lib/startup";
import { featureAssignments } from "../state/assignments";
import { PreferencesProvider, usePreferences } from "../state/PreferencesProvider";
import { SessionProvider, useSession } from "../state/SessionProvider";
import { AccountStatusGate } from "../screens/AccountStatus/AccountStatusGate";
import { EmailVerificationGate } from "../screens/EmailVerification/EmailVerificationGate";
import { MaintenanceGate } from "../screens/Maintenance/MaintenanceGate";
import { OnboardingGate } from "../screens/Onboarding/OnboardingGate";
import { OutdatedClientGate } from "../screens/OutdatedClient/OutdatedClientGate";
import { UpdatePromptGate } from "../screens/Update/UpdatePromptGate";
import { TestReminderGate } from "../screens/TestReminder/TestReminderGate";
import { SessionExpiredGate } from "../screens/Session/SessionExpiredGate";
import { Frame } from "./Frame";
import { KeepScreenOnService, LifecycleService, NotificationClickService, ReconnectServiceMount } from "./services";
import { AppRoutes } from "./routes";

/** Counts animation frames after the first render, 0 to 5. */
function useMountStage(): number {
  const [stage, setStage] = useState(0);
  useEffect(() => {
    if (stage >= 5) return;
    const frame = requestAnimationFrame(() => setStage((s) => s + 1));
    return () => cancelAnimationFrame(frame);
  }, [stage]);
  return stage;
}

function ManagerRedirect({ context }: { context: RuntimeContext }) {
  const navigate = useNavigate();
  const location = useLocation();
  useEffect(() => {
    if (isManagerMode(context) && location.pathname !== "/manager") navigate("/manager", { replace: true });
  }, [context, location.pathname, navigate]);
  return null;
}

function FeatureAssignmentsService() {
  const { userId, settingsReady } = useSession();
  const { geohash } = usePreferences();
  useEffect(() => {
    featureAssignments().setUser(userId);
  }, [userId]);
  useEffect(() => {
    if (settingsReady) void featureAssignments().load(geohash ?? undefined);
  }, [userId, settingsReady, geohash]);
  return null;
}

function Gates({ children }: { children: ReactNode }) {
  return (
    <UpdatePromptGate>
    <OnboardingGate>
      <MaintenanceGate>
        <OutdatedClientGate>
          <AccountStatusGate>
            <SessionExpiredGate>
              <EmailVerificationGate>
                <TestReminderGate>{children}</TestReminderGate>
              </EmailVerificationGate>
            </SessionExpiredGate>
          </AccountStatusGate>
        </OutdatedClientGate>
      </MaintenanceGate>
    </OnboardingGate>
    </UpdatePromptGate>
  );
}

export function App({ context }: { context: RuntimeContext }) {
  const stage = useMountStage();
  return (
    <SessionProvider>
      <PreferencesProvider>
        <div data-mount-stage={stage} hidden />
        <Gates>
          <Frame>
            <AppRoutes />
          </Frame>
        </Gates>
        {stage >= 1 && <ManagerRedirect context={context} />}
        {stage >= 1 && <KeepScreenOnService />}
        {stage >= 2 && <FeatureAssignmentsService />}
        {stage >= 2 && <NotificationClickService />}
        {stage >= 3 && <ReconnectServiceMount />}
        {stage >= 3 && <LifecycleService />}
      </PreferencesProvider>
    </SessionProvider>
  );
}
