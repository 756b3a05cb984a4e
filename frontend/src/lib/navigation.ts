// Navigation tabs, the active-tab rule and when the bottom bar hides.

export type TabId = "right-now" | "interest" | "browse" | "inbox" | "settings";

export interface Tab {
  id: TabId;
  path: string;
}

export const TABS: readonly Tab[] = [
  { id: "right-now", path: "/right-now" },
  { id: "interest", path: "/interest" },
  { id: "browse", path: "/" },
  { id: "inbox", path: "/chat" },
  { id: "settings", path: "/settings" },
];

export function visibleTabs(options: { rightNow: boolean; interest: boolean; wide: boolean }): Tab[] {
  const tabs = TABS.filter((t) => (t.id !== "right-now" || options.rightNow) && (t.id !== "interest" || options.interest));
  if (!options.wide) return tabs;
  const browse = tabs.find((t) => t.id === "browse")!;
  return [browse, ...tabs.filter((t) => t.id !== "browse")];
}

export function activeTab(pathname: string): TabId | null {
  if (pathname === "/settings/shared-albums") return "inbox";
  const matches = (path: string) => pathname === path || pathname.startsWith(`${path === "/" ? "" : path}/`);
  if (pathname === "/" || pathname.startsWith("/browse/")) return "browse";
  for (const tab of TABS) if (tab.path !== "/" && matches(tab.path)) return tab.id;
  return null;
}

/** The bottom bar hides on a conversation and on a profile. */
export function hidesBottomBar(pathname: string, search: string): boolean {
  if (pathname.startsWith("/profile/")) return true;
  const conversation = /^\/chat\/([^/]+)\/?$/.exec(pathname);
  if (conversation && !["albums", "videos"].includes(conversation[1])) return true;
  return pathname === "/chat" && new URLSearchParams(search).has("targetProfileId");
}

/** Whether an accepted document version is behind the current one. */
export function isOutdatedVersion(accepted: string | null | undefined, current: string): boolean {
  if (accepted === null || accepted === undefined || accepted === "") return true;
  const numeric = /^\d+(\.\d+)?$/;
  if (numeric.test(accepted) && numeric.test(current)) return Number(accepted) < Number(current);
  return accepted !== current;
}
