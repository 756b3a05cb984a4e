import { useEffect, useRef, useState, type ReactNode } from "react";
import { featureAssignments } from "../state/assignments";
import { PreferencesProvider, usePreferences } from "../state/PreferencesProvider";
import { SessionProvider, useSessionStatus } from "../state/SessionProvider";
import { AccountStatusGate } from "../screens/AccountStatus/AccountStatusGate";
import { EmailVerificationGate } from "../screens/EmailVerification/EmailVerificationGate";
import { MaintenanceGate } from "../screens/Maintenance/MaintenanceGate";
import { OnboardingGate } from "../screens/Onboarding/OnboardingGate";
import { OutdatedClientGate } from "../screens/OutdatedClient/OutdatedClientGate";
import { OutdatedProgramGate } from "../screens/Update/OutdatedProgramGate";
import { UpdatePromptGate } from "../screens/Update/UpdatePromptGate";
import { TestReminderGate } from "../screens/TestReminder/TestReminderGate";
import { SessionExpiredGate } from "../screens/Session/SessionExpiredGate";
import { Banners } from "../components/Banners";
import { Frame } from "./Frame";
import {
  BrowseCachesService, ChatRealtimeService, KeepScreenOnService, LifecycleService, MemberSettingsService, NotificationClickService, OfflineCacheService, KeepOnlineService,
  ReconnectServiceMount, ReferenceListsService, SavedAccountNameService, TranslationService,
} from "./services";
import { AppRoutes } from "./routes";
import { StaySafeSheet } from "../screens/Safety/StaySafeSheet";
import { VideoCallManager } from "../screens/Call/VideoCallManager";
import { RestoredProfilePrompt } from "./RestoredProfilePrompt";
import { RightNowRefreshers } from "../screens/RightNow/nowState";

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

function FeatureAssignmentsService() {
  const { userId, settingsReady } = useSessionStatus();
  const { geohash } = usePreferences();
  // Loaded once per member when the settings are ready, with the location
  // known then; a later move does not reload all three sources.
  const geohashRef = useRef(geohash);
  geohashRef.current = geohash;
  useEffect(() => {
    featureAssignments().setUser(userId);
  }, [userId]);
  useEffect(() => {
    if (settingsReady) void featureAssignments().load(geohashRef.current ?? undefined);
  }, [userId, settingsReady]);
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
                <OutdatedProgramGate>
                  <TestReminderGate>{children}</TestReminderGate>
                </OutdatedProgramGate>
              </EmailVerificationGate>
            </SessionExpiredGate>
          </AccountStatusGate>
        </OutdatedClientGate>
      </MaintenanceGate>
    </OnboardingGate>
    </UpdatePromptGate>
  );
}

export function App() {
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
        {stage >= 1 && <KeepScreenOnService />}
        {stage >= 2 && <FeatureAssignmentsService />}
        {stage >= 2 && <NotificationClickService />}
        {stage >= 2 && <ReferenceListsService />}
        {stage >= 2 && <MemberSettingsService />}
        {stage >= 2 && <SavedAccountNameService />}
        {stage >= 2 && <TranslationService />}
        {stage >= 3 && <ReconnectServiceMount />}
        {stage >= 3 && <LifecycleService />}
        {stage >= 3 && <ChatRealtimeService />}
        {stage >= 3 && <VideoCallManager />}
        {stage >= 2 && <Banners />}
        {stage >= 2 && <StaySafeSheet />}
        {stage >= 1 && <BrowseCachesService />}
        {stage >= 2 && <OfflineCacheService />}
        {stage >= 3 && <KeepOnlineService />}
        {stage >= 3 && <RestoredProfilePrompt />}
        {stage >= 5 && <RightNowRefreshers />}
      </PreferencesProvider>
    </SessionProvider>
  );
}
