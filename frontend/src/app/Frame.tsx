import { CelebrationOverlays } from "./CelebrationOverlays";
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Link, useLocation, useNavigate } from "react-router";
import { activeTab, hidesBottomBar, IOS_GLASS_KEY, NAV_STYLE_CHANGED_EVENT, visibleTabs, type TabId } from "../lib/navigation";
import { activeSeasonalTheme, nextSeasonalBoundary, SEASONAL_TAB_LABELS } from "../lib/seasonal";
import { readKey, readSwitch } from "../lib/storage";
import { relativeTime } from "../lib/timeFormat";
import { nativeLayer } from "../native/nativeLayer";
import { browseShowsRightNow, useExplore } from "../screens/Browse/useBrowseGrid";
import { useMediaQuery, useOffline } from "../state/hooks";
import { hasFinePointer, WIDE_QUERY } from "../state/inputKind";
import { useInboxBadge } from "../state/inboxBadge";
import { readSeasonalSettings, SEASONAL_CHANGED_EVENT } from "../state/seasonalSettings";
import { useSessionStatus } from "../state/SessionProvider";

const ICONS: Record<TabId, string> = { "right-now": "⚡", interest: "♥", browse: "▦", inbox: "✉", settings: "⚙" };

function useSeasonalTheme() {
  const [theme, setTheme] = useState(() => activeSeasonalTheme(readSeasonalSettings(), Date.now()));
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const evaluate = () => {
      setTheme(activeSeasonalTheme(readSeasonalSettings(), Date.now()));
      clearTimeout(timer);
      const wait = nextSeasonalBoundary(Date.now());
      // Long timeouts overflow; re-check at least daily.
      if (wait !== null) timer = setTimeout(evaluate, Math.min(wait + 50, 86_400_000));
    };
    evaluate();
    window.addEventListener(SEASONAL_CHANGED_EVENT, evaluate);
    return () => {
      clearTimeout(timer);
      window.removeEventListener(SEASONAL_CHANGED_EVENT, evaluate);
    };
  }, []);
  return theme;
}

/** Height the on-screen keyboard covers; small differences are browser chrome, not a keyboard. */
export function keyboardInset(windowHeight: number, viewportHeight: number, viewportTop: number): number {
  const inset = Math.max(0, windowHeight - viewportHeight - viewportTop);
  return inset < 60 ? 0 : Math.round(inset);
}

function useKeyboardInset() {
  useEffect(() => {
    const vv = window.visualViewport;
    if (!vv) return;
    const update = () => {
      document.documentElement.style.setProperty("--keyboard-inset", `${keyboardInset(window.innerHeight, vv.height, vv.offsetTop)}px`);
    };
    vv.addEventListener("resize", update);
    vv.addEventListener("scroll", update);
    update();
    return () => {
      vv.removeEventListener("resize", update);
      vv.removeEventListener("scroll", update);
    };
  }, []);
}

function isEditable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el && (el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName));
}

function useEscapeGoesBack() {
  const navigate = useNavigate();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || isEditable(e.target)) return;
      navigate(-1);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [navigate]);
}

export function OfflinePill() {
  const { t, i18n } = useTranslation();
  const offline = useOffline();
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    if (!offline) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, [offline]);
  if (!offline) return null;
  const last = nativeLayer().connectivity.lastServerContactAt();
  return (
    <div className="offline-pill" role="status" data-testid="offline-pill">
      {last
        ? t("offline.last_updated", "Offline — last updated {{time}}", {
            time: relativeTime(last, now, { locale: i18n.language, justNow: t("browse_page.status_just_now", "Just now"), style: "short" }),
          })
        : t("offline.saved_data", "Offline — showing saved data")}
    </div>
  );
}

function useStorageEvent(name: string): void {
  const [, bump] = useState(0);
  useEffect(() => {
    const update = () => bump((n) => n + 1);
    window.addEventListener(name, update);
    return () => window.removeEventListener(name, update);
  }, [name]);
}

function Navigation({ wide }: { wide: boolean }) {
  const { t } = useTranslation();
  useStorageEvent(NAV_STYLE_CHANGED_EVENT);
  const location = useLocation();
  const theme = useSeasonalTheme();
  const current = activeTab(location.pathname);
  const tabs = visibleTabs({ rightNow: readSwitch("qv-show-right-now"), interest: readSwitch("qv-show-interest"), wide });
  const labels: Record<TabId, string> = {
    "right-now": t("nav.right_now", "Now"),
    interest: t("nav.interest", "Interest"),
    browse: t("nav.browse", "Browse"),
    inbox: t("nav.inbox", "Inbox"),
    settings: t("nav.settings", "Settings"),
  };
  if (theme) {
    for (const [tab, text] of Object.entries(SEASONAL_TAB_LABELS[theme])) labels[tab as TabId] = t(text.key, text.label);
  }
  const floatingSetting = readKey("qv-nav-floating");
  const style = floatingSetting === null ? (hasFinePointer() ? "floating" : "solid") : floatingSetting === "true" ? "floating" : floatingSetting === "fade" ? "fade" : "solid";
  const glass = !wide && style === "floating" && readKey(IOS_GLASS_KEY) === "true";
  const labelSetting = readKey("qv-nav-show-labels");
  const showLabels = wide || (labelSetting === null ? hasFinePointer() : labelSetting === "true");
  const { userId } = useSessionStatus();
  const inbox = useInboxBadge(userId !== null, current === "inbox");
  return (
    <nav className={wide ? "nav-rail" : "nav-bar"} data-style={wide ? undefined : style} data-glass={glass ? "ios" : undefined} aria-label={t("nav.label", "Main")} data-seasonal={theme ?? undefined}>
      {tabs.map((tab) => (
        <Link
          key={tab.id}
          to={tab.path}
          className="nav-tab"
          data-tab={tab.id}
          aria-label={labels[tab.id]}
          aria-current={current === tab.id ? "page" : undefined}
          onClick={() => {
            if (tab.id === "browse" && current === "browse") window.dispatchEvent(new Event("browse-scroll-top"));
          }}
        >
          <span className="icon" aria-hidden="true">{ICONS[tab.id]}</span>
          {showLabels && <span>{labels[tab.id]}</span>}
          {tab.id === "inbox" && inbox.count > 0 && (
            <span className="badge" aria-label={t("nav.unread", "{{count}} unread", { count: inbox.count })}>
              {inbox.count > 99 ? "99+" : inbox.count}
            </span>
          )}
          {tab.id === "inbox" && inbox.dot && <span className="dot" aria-hidden="true" />}
        </Link>
      ))}
    </nav>
  );
}

function HalloweenVignette() {
  const theme = useSeasonalTheme();
  const [hidden, setHidden] = useState(() => readKey("qv-hide-halloween-overlay") === "true");
  useEffect(() => {
    const update = () => setHidden(readKey("qv-hide-halloween-overlay") === "true");
    window.addEventListener("qv-halloween-overlay-changed", update);
    return () => window.removeEventListener("qv-halloween-overlay-changed", update);
  }, []);
  if (theme !== "halloween" || hidden) return null;
  return <div className="halloween-vignette" aria-hidden="true" />;
}

/** The colour behind the accent gradient: Right Now's on its screens, Explore's while exploring, else the member's accent. */
export function frameAccent(path: string, browseShowsRightNow: boolean, exploring: boolean): string {
  if (path === "/right-now" || (path === "/" && browseShowsRightNow)) return "var(--rightnow-color, #f97316)";
  if (exploring) return "var(--explore-color, #14b8a6)";
  return "var(--accent)";
}

/** The application frame: navigation rail or bottom bar, offline pill, keyboard and Escape handling. */
export function Frame({ children }: { children: ReactNode }) {
  const location = useLocation();
  const wide = useMediaQuery(WIDE_QUERY);
  const { userId, isLoading } = useSessionStatus();
  // The tabs are a member's: nothing of them shows while the session loads
  // (the loading screen has the window) or to someone signed out.
  const showNav = userId !== null && !isLoading && !location.pathname.startsWith("/auth/") && location.pathname !== "/manager";
  const barHidden = !wide && hidesBottomBar(location.pathname, location.search);
  useKeyboardInset();
  useEscapeGoesBack();
  const exploring = useExplore(userId) !== null;
  const browseRightNow = useSyncExternalStore(browseShowsRightNow.subscribe, browseShowsRightNow.get);
  const accent = frameAccent(location.pathname, browseRightNow, exploring);
  return (
    <div className="frame" data-layout={wide ? "wide" : "narrow"} data-bar={barHidden || !showNav ? "hidden" : "shown"} style={{ ["--accent-gradient" as string]: accent }}>
      {showNav && wide && <Navigation wide />}
      <main className="frame-main">{children}</main>
      {showNav && !wide && !barHidden && <Navigation wide={false} />}
      <OfflinePill />
      <HalloweenVignette />
      <CelebrationOverlays />
    </div>
  );
}
