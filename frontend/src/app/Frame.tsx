import { CelebrationOverlays } from "./CelebrationOverlays";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Link, useLocation, useNavigate } from "react-router";
import { activeTab, hidesBottomBar, visibleTabs, type TabId } from "../lib/navigation";
import { activeSeasonalTheme, nextSeasonalBoundary, SEASONAL_TAB_LABELS, SEASONAL_THEMES, type SeasonalSetting } from "../lib/seasonal";
import { readKey, readSwitch } from "../lib/storage";
import { nativeLayer } from "../native/nativeLayer";
import { useMediaQuery, useOffline } from "../state/hooks";
import { hasFinePointer, WIDE_QUERY } from "../state/inputKind";

const ICONS: Record<TabId, string> = { "right-now": "⚡", interest: "♥", browse: "▦", inbox: "✉", settings: "⚙" };

function seasonalSettings(): Record<(typeof SEASONAL_THEMES)[number], SeasonalSetting> {
  const read = (t: string): SeasonalSetting => {
    const v = readKey(`qv-seasonal-overlay-${t}`);
    return v === "on" || v === "off" ? v : "auto";
  };
  return { halloween: read("halloween"), christmas: read("christmas"), valentines: read("valentines") };
}

function useSeasonalTheme() {
  const [theme, setTheme] = useState(() => activeSeasonalTheme(seasonalSettings(), Date.now()));
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const evaluate = () => {
      setTheme(activeSeasonalTheme(seasonalSettings(), Date.now()));
      clearTimeout(timer);
      const wait = nextSeasonalBoundary(Date.now());
      // Long timeouts overflow; re-check at least daily.
      if (wait !== null) timer = setTimeout(evaluate, Math.min(wait + 50, 86_400_000));
    };
    evaluate();
    window.addEventListener("qv-seasonal-overlay-changed", evaluate);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("qv-seasonal-overlay-changed", evaluate);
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

export function relativeTime(ms: number, now: number, locale?: string): string {
  const seconds = Math.round((ms - now) / 1000);
  const rtf = new Intl.RelativeTimeFormat(locale, { numeric: "auto", style: "short" });
  const abs = Math.abs(seconds);
  if (abs < 60) return rtf.format(seconds, "second");
  if (abs < 3600) return rtf.format(Math.round(seconds / 60), "minute");
  if (abs < 86400) return rtf.format(Math.round(seconds / 3600), "hour");
  return rtf.format(Math.round(seconds / 86400), "day");
}

export function OfflinePill() {
  const { t } = useTranslation();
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
        ? t("offline.lastUpdated", "Offline — last updated {{time}}", { time: relativeTime(last, now) })
        : t("offline.savedData", "Offline — showing saved data")}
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
  useStorageEvent("qv-nav-style-changed");
  const location = useLocation();
  const theme = useSeasonalTheme();
  const current = activeTab(location.pathname);
  const tabs = visibleTabs({ rightNow: readSwitch("qv-show-right-now"), interest: readSwitch("qv-show-interest"), wide });
  const labels: Record<TabId, string> = {
    "right-now": t("nav.rightNow", "Now"),
    interest: t("nav.interest", "Interest"),
    browse: t("nav.browse", "Browse"),
    inbox: t("nav.inbox", "Inbox"),
    settings: t("nav.settings", "Settings"),
  };
  if (theme) Object.assign(labels, SEASONAL_TAB_LABELS[theme]);
  const floatingSetting = readKey("qv-nav-floating");
  const style = floatingSetting === null ? (hasFinePointer() ? "floating" : "solid") : floatingSetting === "true" ? "floating" : floatingSetting === "fade" ? "fade" : "solid";
  const labelSetting = readKey("qv-nav-show-labels");
  const showLabels = wide || (labelSetting === null ? hasFinePointer() : labelSetting === "true");
  return (
    <nav className={wide ? "nav-rail" : "nav-bar"} data-style={wide ? undefined : style} aria-label={t("nav.label", "Main")} data-seasonal={theme ?? undefined}>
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

/** The application frame: navigation rail or bottom bar, offline pill, keyboard and Escape handling. */
export function Frame({ children }: { children: ReactNode }) {
  const location = useLocation();
  const wide = useMediaQuery(WIDE_QUERY);
  const showNav = !location.pathname.startsWith("/auth/") && location.pathname !== "/manager";
  const barHidden = !wide && hidesBottomBar(location.pathname, location.search);
  useKeyboardInset();
  useEscapeGoesBack();
  const accent = location.pathname === "/right-now" ? "var(--rightnow-color, #f97316)" : "var(--accent)";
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
