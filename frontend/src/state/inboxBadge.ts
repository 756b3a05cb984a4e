import { useEffect, useState } from "react";
import { conversations } from "../data/stores";
import { inboxBadge } from "../lib/navigation";
import { readKey, writeKey } from "../lib/storage";
import { logger } from "./logger";

// The Inbox tab's unread count and new-activity dot, from the local
// conversation list: read at once, every minute while the page is visible,
// and whenever the chat stores change: an inbox sync, a real-time message,
// an opened conversation, the member's own moves.

export const INBOX_LAST_SEEN_KEY = "qv-inbox-last-seen";
const REFRESH_MS = 60_000;
const INBOX_CHANGE_EVENTS = [
  "qv:inbox-synced", "qv:chat-store-changed", "qv:chat-archive-state", "qv:chat-system-message", "qv:outbox-changed", "qv:inbox-changed",
];

export function useInboxBadge(signedIn: boolean, inboxOpen: boolean): { count: number; dot: boolean } {
  const [badge, setBadge] = useState({ count: 0, dot: false });

  useEffect(() => {
    if (inboxOpen) writeKey(INBOX_LAST_SEEN_KEY, String(Date.now()));
  }, [inboxOpen]);

  useEffect(() => {
    if (!signedIn) {
      setBadge({ count: 0, dot: false });
      return;
    }
    let alive = true;
    const refresh = async () => {
      try {
        const list = await conversations().list();
        const lastSeen = Number(readKey(INBOX_LAST_SEEN_KEY)) || 0;
        const next = inboxBadge(list.map((c) => ({
          unreadCount: c.entry.unreadCount, muted: c.entry.muted, lastActivityAt: c.entry.lastActivityAt, invited: c.entry.group?.invited === true,
        })), lastSeen);
        if (alive) setBadge(next);
      } catch (error) {
        logger.warn("[inbox] could not count unread conversations", error);
      }
    };
    void refresh();
    const timer = setInterval(() => document.visibilityState === "visible" && void refresh(), REFRESH_MS);
    for (const name of INBOX_CHANGE_EVENTS) window.addEventListener(name, refresh);
    return () => {
      alive = false;
      clearInterval(timer);
      for (const name of INBOX_CHANGE_EVENTS) window.removeEventListener(name, refresh);
    };
  }, [signedIn]);

  return inboxOpen ? { count: badge.count, dot: false } : badge;
}
