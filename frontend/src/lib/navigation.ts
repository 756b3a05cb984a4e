// Navigation tabs, the active-tab rule and when the bottom bar hides.

export type TabId = "right-now" | "interest" | "browse" | "inbox" | "settings";

export interface Tab {
  id: TabId;
  path: string;
}

/** A change of the bar style keys is announced with this window event. */
export const NAV_STYLE_CHANGED_EVENT = "qv-nav-style-changed";
/** The developer's preview of the floating bar's glass look. */
export const IOS_GLASS_KEY = "qv-nav-ios-glass-preview";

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
  const digits = /^\d+$/;
  if (digits.test(accepted) && digits.test(current)) return BigInt(accepted) < BigInt(current);
  return accepted !== current;
}

export interface InboxBadgeInput {
  unreadCount: number;
  muted: boolean;
  lastActivityAt: number;
  invited: boolean;
}

/** The Inbox tab's count (unread over unmuted conversations) and its dot (new activity since the Inbox was last open). */
export function inboxBadge(conversations: InboxBadgeInput[], lastSeenAt: number): { count: number; dot: boolean } {
  let count = 0;
  let dot = false;
  for (const c of conversations) {
    if (c.invited && c.lastActivityAt > lastSeenAt) dot = true;
    if (c.muted) continue;
    count += c.unreadCount;
    if (c.unreadCount > 0 && c.lastActivityAt > lastSeenAt) dot = true;
  }
  return { count, dot };
}
