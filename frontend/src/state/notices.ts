import { createStore } from "../lib/store";
import type { NoticeSettings } from "../lib/notices";
import { logger } from "./logger";
import { readPushSwitches } from "./pushSettings";

// The page's banners and desktop notifications: the settings that silence
// them, whether the window is in front, and clearing a conversation's
// notifications once it is opened.

export interface Banner {
  id: string;
  title: string;
  body: string;
  /** The member's primary picture (a media hash); the banner shows a fallback icon without one. */
  picture: string | null;
  /** A badge over the picture, such as a tap's emoji. */
  icon: string | null;
  path: string;
  durationMs: number;
}

export const banners = createStore<readonly Banner[]>([]);

export function noticeSettings(): NoticeSettings {
  const { messages, taps, foreground, ...kinds } = readPushSwitches();
  const off = Object.entries(kinds).filter(([, on]) => !on).map(([kind]) => kind);
  return { chat: messages, taps, foreground, kindsOff: new Set(off) };
}

/** One banner per id at a time; it goes after its duration. */
export function showBanner(banner: Banner): void {
  banners.set([...banners.get().filter((b) => b.id !== banner.id), banner]);
  setTimeout(() => banners.set(banners.get().filter((b) => b !== banner)), banner.durationMs);
}

export function dismissBanner(id: string): void {
  banners.set(banners.get().filter((b) => b.id !== id));
}

// The window's focus. In the shell the native window reports it; a page
// outside the shell follows the page's own focus events.
let windowFocused = typeof document === "undefined" ? true : document.hasFocus();
let nativeFocus = false;
if (typeof window !== "undefined") {
  window.addEventListener("focus", () => nativeFocus || (windowFocused = true));
  window.addEventListener("blur", () => nativeFocus || (windowFocused = false));
}

export const WINDOW_FOCUS_EVENT = "window://focus-changed";

export interface FocusSource {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

/** Follows the application window's focus-changed events; answers the function that stops. */
export function followWindowFocus(native: FocusSource): () => void {
  let stopped = false;
  let unlisten: (() => void) | null = null;
  void native.listen(WINDOW_FOCUS_EVENT, (payload) => {
    const focused = (payload as { focused?: unknown } | null)?.focused;
    if (typeof focused !== "boolean") return;
    nativeFocus = true;
    windowFocused = focused;
  }).then((stop) => (stopped ? stop() : (unlisten = stop)), (error) => logger.warn("[notify] window focus not followed", error));
  // The state before the first change; an answer that comes after a change is stale.
  void native.invoke("plugin:window|is_focused").then((focused) => {
    if (!stopped && !nativeFocus && typeof focused === "boolean") {
      nativeFocus = true;
      windowFocused = focused;
    }
  }, () => {});
  return () => {
    stopped = true;
    nativeFocus = false;
    unlisten?.();
  };
}

let frontOverride: (() => boolean) | null = null;

/** Tests decide what counts as in front. */
export function setInFrontSource(source: (() => boolean) | null): void {
  frontOverride = source;
}

export function isInFront(): boolean {
  if (frontOverride) return frontOverride();
  return typeof document !== "undefined" && document.visibilityState === "visible" && windowFocused;
}

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

interface NotificationHost {
  permission: string;
  requestPermission(): Promise<string>;
  new (title: string, options: Record<string, unknown>): unknown;
}

const pageHost = (): NotificationHost | undefined =>
  typeof window === "undefined" ? undefined : (window as unknown as { Notification?: NotificationHost }).Notification;

// The answer to the permission question, remembered for the run.
let rememberedPermission: Promise<boolean> | null = null;

/** Whether desktop notifications may be shown, without asking; a failed check counts as no. */
export async function notificationPermission(invoke: Invoke, host: () => NotificationHost | undefined = pageHost): Promise<boolean> {
  try {
    const permission = host()?.permission;
    if (permission === "granted") return true;
    if (permission === "denied") return false;
    return (await invoke("plugin:notification|is_permission_granted")) === true;
  } catch {
    return false;
  }
}

/** Asks the desktop now, whatever was answered before, and remembers the answer for the run. */
export function requestNotificationPermission(invoke: Invoke): Promise<boolean> {
  rememberedPermission = invoke("plugin:notification|request_permission").then((answer) => answer === "granted", () => false);
  return rememberedPermission;
}

interface ActiveNotification {
  id: number;
  tag?: string | null;
  group?: string | null;
  extra?: unknown;
}

// The signed-in member's desktop notices, for screens that end a conversation.
let current: DesktopNotices | null = null;

/** Makes `notices` the signed-in member's; answers the function that lets go of them. */
export function holdDesktopNotices(notices: DesktopNotices): () => void {
  current = notices;
  return () => {
    if (current === notices) current = null;
  };
}

/** Removes a conversation's desktop notifications, when one is shown for the signed-in member. */
export function clearConversationNotices(conversationId: string): void {
  void current?.clear(conversationId);
}

export class DesktopNotices {
  constructor(private readonly invoke: Invoke, private readonly host: () => NotificationHost | undefined = pageHost) {}

  /** Asks once per run; a failed check or request counts as not granted. */
  granted(): Promise<boolean> {
    rememberedPermission ??= notificationPermission(this.invoke, this.host)
      .then((granted) => granted || requestNotificationPermission(this.invoke));
    return rememberedPermission;
  }

  /** `messageId` is kept with the notification so that an unsend can withdraw it. */
  async show(title: string, body: string, group: string, messageId?: string): Promise<void> {
    try {
      if (!(await this.granted())) return;
      const Host = this.host();
      if (!Host) throw new Error("no notification interface");
      new Host(title, { body, group, icon: "tovix", ...(messageId ? { extra: { messageId } } : {}) });
    } catch (error) {
      logger.warn("[notify] sendNotification failed", error);
    }
  }

  /** Removes the notifications grouped under a conversation. */
  clear(conversationId: string): Promise<void> {
    return this.remove((n) => n.group === conversationId);
  }

  /** Removes the notification shown for one message. */
  withdraw(messageId: string): Promise<void> {
    return this.remove((n) => typeof n.extra === "object" && n.extra !== null && (n.extra as { messageId?: unknown }).messageId === messageId);
  }

  private async remove(matches: (notification: ActiveNotification) => boolean): Promise<void> {
    try {
      const active = await this.invoke("plugin:notification|get_active");
      const refs = (Array.isArray(active) ? active : [])
        .filter((n): n is ActiveNotification => typeof n === "object" && n !== null && matches(n as ActiveNotification))
        .map((n) => ({ id: n.id, ...(n.tag ? { tag: n.tag } : {}) }));
      if (refs.length > 0) await this.invoke("plugin:notification|remove_active", { notifications: refs });
    } catch (error) {
      logger.warn("[notify] clearing active notifications failed", error);
    }
  }
}
