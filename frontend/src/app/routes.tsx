import type { ReactNode } from "react";
import { Navigate, Outlet, Route, Routes, useLocation, type Location } from "react-router";
import {
  PasswordResetScreen, ProviderReturnScreen, ProviderSignUpScreen, SignInScreen, SignUpScreen, VerifyEmailLinkScreen,
} from "../screens/Auth/AuthScreens";
import { BrowseScreen } from "../screens/Browse/BrowseScreen";
import { AlbumScreen } from "../screens/Albums/AlbumScreen";
import { AlbumsScreen } from "../screens/Albums/AlbumsScreen";
import { InboxScreen } from "../screens/Chat/InboxScreen";
import { ProfileMediaScreen } from "../screens/Media/ProfileMediaScreen";
import {
  ApiInspectorScreen, AssignmentsScreen, DeveloperSettingsScreen, PushInspectorScreen, WsExplorerScreen,
} from "../screens/Developer/DeveloperScreens";
import { InterestScreen } from "../screens/Interest/InterestScreen";
import { InstanceManagerScreen } from "../screens/Manager/InstanceManagerScreen";
import { NotFoundScreen } from "../screens/NotFound/NotFoundScreen";
import { ProfileScreen } from "../screens/Profile/ProfileScreen";
import { RightNowScreen } from "../screens/RightNow/RightNowScreen";
import { LookSettingsScreen } from "../screens/Settings/LookSettingsScreen";
import { ProfileEditorScreen } from "../screens/Settings/ProfileEditorScreen";
import { BlockedSettingsScreen, HiddenSettingsScreen } from "../screens/Settings/ProfileListsScreens";
import { RegionalSettingsScreen } from "../screens/Settings/RegionalSettingsScreen";
import { TranslationSettingsScreen } from "../screens/Settings/TranslationSettingsScreen";
import { VerificationScreen } from "../screens/Settings/VerificationScreen";
import { AccountSettingsScreen } from "../screens/Settings/AccountSettingsScreen";
import { AutomationSettingsScreen } from "../screens/Settings/AutomationSettingsScreen";
import { BehaviorSettingsScreen, OptionalFeaturesScreen } from "../screens/Settings/BehaviorSettingsScreens";
import { InsightsSettingsScreen } from "../screens/Settings/InsightsSettingsScreen";
import { IssuesScreen, ReportIssueScreen } from "../screens/Settings/IssueScreens";
import { MediaSettingsScreen } from "../screens/Settings/MediaSettingsScreen";
import { NotificationSettingsScreen } from "../screens/Settings/NotificationSettingsScreen";
import { PrivacySettingsScreen } from "../screens/Settings/PrivacySettingsScreen";
import { DataSettingsScreen, SETTINGS_SECTIONS, SettingsIndexScreen, SettingsSectionScreen } from "../screens/Settings/SettingsScreens";
import { TravelPlansScreen } from "../screens/Settings/TravelPlansScreen";
import { SexualHealthScreen } from "../screens/SexualHealth/SexualHealthScreen";
import { usePreferences } from "../state/PreferencesProvider";
import { SignedInGuard, SignedInOnly } from "./SignedInGuard";

export type Guard = "none" | "signed-in" | "developer";

export interface RouteRow {
  path: string;
  guard: Guard;
  element: ReactNode;
}

const signedIn = (path: string, element: ReactNode): RouteRow => ({ path, guard: "signed-in", element });
const developer = (path: string, element: ReactNode): RouteRow => ({ path, guard: "developer", element });
const open = (path: string, element: ReactNode): RouteRow => ({ path, guard: "none", element });

// The settings sections with a screen of their own.
const BUILT_SECTIONS: Record<string, ReactNode> = {
  account: <AccountSettingsScreen />,
  privacy: <PrivacySettingsScreen />,
  notifications: <NotificationSettingsScreen />,
  media: <MediaSettingsScreen />,
  insights: <InsightsSettingsScreen />,
  "sexual-health": <SexualHealthScreen />,
  "optional-features": <OptionalFeaturesScreen />,
  behavior: <BehaviorSettingsScreen />,
  automation: <AutomationSettingsScreen />,
  "report-issue": <ReportIssueScreen />,
  "travel-plans": <TravelPlansScreen />,
  issues: <IssuesScreen />,
};

export const ROUTE_TABLE: RouteRow[] = [
  open("/manager", <InstanceManagerScreen />),
  open("/auth/sign-in", <SignInScreen />),
  open("/auth/sign-up", <SignUpScreen />),
  open("/auth/password-reset", <PasswordResetScreen />),
  open("/auth/google", <ProviderReturnScreen provider="google" />),
  open("/auth/apple", <ProviderReturnScreen provider="apple" />),
  open("/auth/google/sign-up", <ProviderSignUpScreen />),
  open("/auth/verify-email", <VerifyEmailLinkScreen />),
  open("/report-issue", <Navigate to="/settings/report-issue" replace />),
  signedIn("/", <BrowseScreen />),
  signedIn("/right-now", <RightNowScreen />),
  signedIn("/interest", <InterestScreen />),
  signedIn("/chat/albums", <AlbumsScreen />),
  signedIn("/chat/albums/:albumId", <AlbumScreen />),
  signedIn("/chat/:conversationId?", <InboxScreen />),
  signedIn("/profile/:profileId", <ProfileScreen />),
  signedIn("/settings", <SettingsIndexScreen />),
  signedIn("/settings/data", <DataSettingsScreen />),
  signedIn("/settings/customizability", <LookSettingsScreen />),
  signedIn("/settings/regional", <RegionalSettingsScreen />),
  signedIn("/settings/profile-editor", <ProfileEditorScreen />),
  signedIn("/settings/blocked", <BlockedSettingsScreen />),
  signedIn("/settings/hidden", <HiddenSettingsScreen />),
  signedIn("/settings/translation", <TranslationSettingsScreen />),
  ...Object.entries(BUILT_SECTIONS).map(([path, element]) => signedIn(`/settings/${path}`, element)),
  ...SETTINGS_SECTIONS.filter((s) => !["shared-albums", "profile-media", "data", "customizability", "regional", "profile-editor", "blocked", "hidden", "translation", ...Object.keys(BUILT_SECTIONS)].includes(s.path)).map((s) =>
    signedIn(`/settings/${s.path}`, <SettingsSectionScreen section={s} />),
  ),
  signedIn("/settings/shared-albums", <AlbumsScreen />),
  signedIn("/settings/profile-media", <ProfileMediaScreen />),
  signedIn("/settings/account/verification", <VerificationScreen />),
  signedIn("/settings/albums", <Navigate to="/settings" replace />),
  signedIn("/settings/transfer-account", <Navigate to="/settings" replace />),
  developer("/settings/developer", <DeveloperSettingsScreen />),
  developer("/settings/api-inspector", <ApiInspectorScreen />),
  developer("/settings/ws-explorer", <WsExplorerScreen />),
  developer("/settings/push-inspector", <PushInspectorScreen />),
  developer("/settings/assignments", <AssignmentsScreen />),
];

function DeveloperGuard({ children }: { children: ReactNode }) {
  const { developerMode } = usePreferences();
  return developerMode ? <>{children}</> : <Navigate to="/settings" replace />;
}

function guarded(row: RouteRow): ReactNode {
  return row.guard === "developer" ? <DeveloperGuard>{row.element}</DeveloperGuard> : row.element;
}

// The signed-in guard is one layout around all its screens, so it stays
// mounted while the member moves between them.
function SignedInLayout() {
  return (
    <SignedInGuard>
      <Outlet />
    </SignedInGuard>
  );
}

/** The screens; a profile opened with a background location renders over it. */
export function AppRoutes() {
  const location = useLocation();
  const background = (location.state as { backgroundLocation?: Location } | null)?.backgroundLocation;
  return (
    <>
      <Routes location={background ?? location}>
        {ROUTE_TABLE.filter((row) => row.guard === "none").map((row) => (
          <Route key={row.path} path={row.path} element={row.element} />
        ))}
        <Route element={<SignedInLayout />}>
          {ROUTE_TABLE.filter((row) => row.guard !== "none").map((row) => (
            <Route key={row.path} path={row.path} element={guarded(row)} />
          ))}
        </Route>
        <Route path="*" element={<NotFoundScreen />} />
      </Routes>
      {background && (
        <Routes>
          <Route
            path="/profile/:profileId"
            element={
              // The screen below already went through the guard's steps.
              <SignedInOnly>{() => <ProfileScreen overlay />}</SignedInOnly>
            }
          />
        </Routes>
      )}
    </>
  );
}
