// Where a click on a desktop notification leads, and repeated clicks ignored.

export const REPEAT_WINDOW_MS = 10_000;

export interface NotificationClick {
  event?: string;
  action?: string;
  conversationId?: string;
  senderId?: string;
}

/** "taps" opens Interest; a conversation id opens that conversation. */
export function readNotificationClick(payload: unknown): { route: string; identity: string } | null {
  if (payload === "taps") return { route: "/interest", identity: "taps" };
  if (typeof payload === "string" && payload !== "") {
    return { route: `/chat/${encodeURIComponent(payload)}`, identity: `conversation:${payload}` };
  }
  if (typeof payload === "object" && payload !== null) {
    const p = payload as NotificationClick;
    const identity = [p.event, p.action, p.conversationId, p.senderId].map((x) => x ?? "").join("|");
    if (p.event === "taps") return { route: "/interest", identity };
    if (typeof p.conversationId === "string" && p.conversationId !== "") {
      return { route: `/chat/${encodeURIComponent(p.conversationId)}`, identity };
    }
  }
  return null;
}

export class RepeatFilter {
  private readonly seen = new Map<string, number>();

  /** True when the same click was already handled within the window. */
  isRepeat(identity: string, now = Date.now()): boolean {
    const last = this.seen.get(identity);
    this.seen.set(identity, now);
    for (const [key, at] of this.seen) if (now - at > REPEAT_WINDOW_MS) this.seen.delete(key);
    return last !== undefined && now - last <= REPEAT_WINDOW_MS;
  }
}
