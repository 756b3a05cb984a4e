import type { ReactNode } from "react";
import { Navigate, Outlet, Route, Routes, useLocation, type Location } from "react-router";
import {
  AuthFrameScreen, PasswordResetScreen, ProviderReturnScreen, ProviderSignUpScreen, SignInScreen, SignUpScreen, VerifyEmailLinkScreen,
} from "../screens/Auth/AuthScreens";
import { BrowseScreen } from "../screens/Browse/BrowseScreen";
import { InboxScreen, SharedAlbumsScreen } from "../screens/Chat/InboxScreen";
import {
  ApiInspectorScreen, AssignmentsScreen, DeveloperSettingsScreen, PushInspectorScreen, WsExplorerScreen,
} from "../screens/Developer/DeveloperScreens";
import { InterestScreen } from "../screens/Interest/InterestScreen";
import { NotFoundScreen } from "../screens/NotFound/NotFoundScreen";
import { ProfileScreen } from "../screens/Profile/ProfileScreen";
import { RightNowScreen } from "../screens/RightNow/RightNowScreen";
import { LookSettingsScreen } from "../screens/Settings/LookSettingsScreen";
import { DataSettingsScreen, SETTINGS_SECTIONS, SettingsIndexScreen, SettingsSectionScreen } from "../screens/Settings/SettingsScreens";
import { usePreferences } from "../state/PreferencesProvider";
import { SignedInGuard } from "./SignedInGuard";

export type Guard = "none" | "signed-in" | "developer";

export interface RouteRow {
  path: string;
  guard: Guard;
  element: ReactNode;
}

const signedIn = (path: string, element: ReactNode): RouteRow => ({ path, guard: "signed-in", element });
const developer = (path: string, element: ReactNode): RouteRow => ({ path, guard: "developer", element });
const open = (path: string, element: ReactNode): RouteRow => ({ path, guard: "none", element });

export const ROUTE_TABLE: RouteRow[] = [
  open("/manager", <AuthFrameScreen titleKey="manager.title" title="Instances" />),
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
  signedIn("/chat/albums", <SharedAlbumsScreen />),
  signedIn("/chat/:conversationId?", <InboxScreen />),
  signedIn("/profile/:profileId", <ProfileScreen />),
  signedIn("/settings", <SettingsIndexScreen />),
  signedIn("/settings/data", <DataSettingsScreen />),
  signedIn("/settings/customizability", <LookSettingsScreen />),
  ...SETTINGS_SECTIONS.filter((s) => !["shared-albums", "data", "customizability"].includes(s.path)).map((s) =>
    signedIn(`/settings/${s.path}`, <SettingsSectionScreen titleKey={s.key} title={s.title} />),
  ),
  signedIn("/settings/shared-albums", <SharedAlbumsScreen />),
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
              <SignedInGuard>
                <ProfileScreen overlay />
              </SignedInGuard>
            }
          />
        </Routes>
      )}
    </>
  );
}
