import { useEffect, useRef, useState, type PointerEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { isShellPresent } from "../../bridge";
import { ACCENT_PALETTE, type Preferences } from "../../lib/preferences";
import { readKey, writeKey } from "../../lib/storage";
import { nativeLayer } from "../../native/nativeLayer";
import { nativeBridge } from "../../native/useNativeBridge";
import { NSFW_PENDING_KEY } from "../../api/queries";
import { logger } from "../../state/logger";
import { notificationPermission, requestNotificationPermission, type Invoke } from "../../state/notices";
import { usePreferences } from "../../state/PreferencesProvider";
import { LoadingScreen } from "../Loading/LoadingScreen";
import { FullScreen, type ScreenPointerHandlers } from "../../components/FullScreen";

export const ONBOARDING_KEY = "qv-onboarding-complete";
export const SPLASH_MS = 1_100;

type Step = "welcome" | "theme" | "accent" | "explicit" | "notifications" | "location" | "microphone" | "camera" | "updates";
type Permission = "notifications" | "location" | "microphone" | "camera";

export function onboardingSteps(inShell: boolean): Step[] {
  const steps: Step[] = ["welcome", "theme", "accent", "explicit", "notifications", "location", "microphone", "camera"];
  return inShell ? [...steps, "updates"] : steps;
}

const invokeNative: Invoke = (cmd, args) => nativeBridge().callMethod(cmd, args);

async function permissionState(kind: Permission): Promise<string> {
  try {
    if (kind === "notifications") {
      return (await notificationPermission(invokeNative)) ? "granted" : "prompt";
    }
    if (kind === "location" && isShellPresent()) {
      const answer = await nativeBridge().callMethod<{ location?: string }>("plugin:geolocation|check_permissions");
      return answer?.location ?? "prompt";
    }
    const name = kind === "location" ? "geolocation" : kind;
    return (await navigator.permissions.query({ name: name as PermissionName })).state;
  } catch {
    return "prompt";
  }
}

async function requestPermission(kind: Permission): Promise<void> {
  try {
    if (kind === "notifications") await requestNotificationPermission(invokeNative);
    else if (kind === "location") {
      // In the shell the geolocation plugin asks; a plain browser asks by locating once.
      if (isShellPresent()) await nativeBridge().callMethod("plugin:geolocation|request_permissions", { permissions: ["location"] });
      else await new Promise((resolve) => navigator.geolocation.getCurrentPosition(resolve, resolve));
    } else {
      const stream = await navigator.mediaDevices.getUserMedia(kind === "camera" ? { video: true } : { audio: true });
      for (const track of stream.getTracks()) track.stop();
    }
  } catch (error) {
    logger.warn("[onboarding] permission request failed", kind, error);
  }
}

export function OnboardingGate({ children }: { children: ReactNode }) {
  const [complete, setComplete] = useState(() => readKey(ONBOARDING_KEY) === "true");
  useEffect(() => {
    const replay = () => setComplete(false);
    window.addEventListener("qv:replay-onboarding", replay);
    return () => window.removeEventListener("qv:replay-onboarding", replay);
  }, []);
  if (complete) return <>{children}</>;
  return (
    <Onboarding
      onDone={() => {
        writeKey(ONBOARDING_KEY, "true");
        setComplete(true);
      }}
    />
  );
}

/** Horizontal travel that counts as a swipe, and how much more horizontal than vertical it must be. */
export const SWIPE_MIN_PX = 60;
const SWIPE_SLOPE = 1.5;

/** A swipe left goes on, a swipe right goes back; anything else is no swipe. */
export function swipeDirection(dx: number, dy: number): "next" | "back" | null {
  if (Math.abs(dx) < SWIPE_MIN_PX || Math.abs(dx) < SWIPE_SLOPE * Math.abs(dy)) return null;
  return dx < 0 ? "next" : "back";
}

/** Pointer handlers (mouse, pen or touch) that turn a horizontal swipe into Next or Back. */
function useSwipe(onNext: (() => void) | undefined, onBack: (() => void) | undefined): ScreenPointerHandlers {
  const start = useRef<{ id: number; x: number; y: number } | null>(null);
  return {
    onPointerDown: (e: PointerEvent) => {
      if (e.isPrimary) start.current = { id: e.pointerId, x: e.clientX, y: e.clientY };
    },
    onPointerUp: (e: PointerEvent) => {
      const from = start.current;
      start.current = null;
      if (!from || from.id !== e.pointerId) return;
      const direction = swipeDirection(e.clientX - from.x, e.clientY - from.y);
      if (direction === "next") onNext?.();
      else if (direction === "back") onBack?.();
    },
    onPointerCancel: () => {
      start.current = null;
    },
  };
}

function Onboarding({ onDone }: { onDone: () => void }) {
  const { t } = useTranslation();
  const [splash, setSplash] = useState(true);
  const [index, setIndex] = useState(0);
  const steps = onboardingSteps(isShellPresent());
  const step = steps[index];
  const next = () => (index + 1 < steps.length ? setIndex(index + 1) : onDone());
  const back = index > 0 ? () => setIndex(index - 1) : undefined;
  // Swiping on is skipping the step; the updates step waits for one of its two answers.
  const swipe = useSwipe(step === "updates" ? undefined : next, back);
  useEffect(() => {
    const timer = setTimeout(() => setSplash(false), SPLASH_MS);
    return () => clearTimeout(timer);
  }, []);
  if (splash) return <LoadingScreen />;

  return (
    // The whole window takes the swipe, not only the step's column.
    <FullScreen label={t("onboarding.label", "Set-up")} className="onboarding-swipe" pointer={swipe}>
      <div className="onboarding-body">
        <div className="steps" aria-hidden="true">
          {steps.map((s, i) => (
            <span key={s} data-current={i === index} />
          ))}
        </div>
        <div data-step={step}>
          <StepBody step={step} next={next} />
        </div>
        <div className="actions">
          {step !== "welcome" && !isPermission(step) && step !== "updates" && (
            <button className="btn" type="button" onClick={next}>
              {t("onboarding.next", "Next")}
            </button>
          )}
          {back && (
            <button className="btn ghost" type="button" onClick={back}>
              {t("onboarding.back", "Back")}
            </button>
          )}
        </div>
      </div>
    </FullScreen>
  );
}

function isPermission(step: Step): step is Permission {
  return step === "notifications" || step === "location" || step === "microphone" || step === "camera";
}

function StepBody({ step, next }: { step: Step; next: () => void }) {
  const { t } = useTranslation();
  const prefs = usePreferences();
  const set = (update: Partial<Preferences>) => void prefs.setPreferences(update).catch(() => {});
  const changeLater = <p>{t("onboarding.change_later", "You can change this anytime in Settings.")}</p>;

  switch (step) {
    case "welcome":
      return (
        <>
          <h1>{t("onboarding.welcome.title", "Let's get you set up")}</h1>
          <p>{t("onboarding.welcome.body", "Just a few quick steps to get the most out of {{appName}}.")}</p>
          <div className="actions">
            <button className="btn" type="button" onClick={next}>
              {t("onboarding.welcome.start", "Get Started")}
            </button>
          </div>
        </>
      );
    case "theme": {
      const options = [
        { id: "system", title: t("onboarding.theme.system", "System"), body: t("onboarding.theme.system_body", "Follows your device"), update: { colorScheme: "system" } },
        { id: "light", title: t("onboarding.theme.light", "Light"), body: t("onboarding.theme.light_body", "Always light"), update: { colorScheme: "light" } },
        { id: "dark", title: t("onboarding.theme.dark", "Dark"), body: t("onboarding.theme.dark_body", "Always dark"), update: { colorScheme: "dark", amoledMode: false } },
        { id: "amoled", title: t("onboarding.theme.amoled", "AMOLED"), body: t("onboarding.theme.amoled_body", "Pure black for OLED screens"), update: { colorScheme: "dark", amoledMode: true } },
      ] as const;
      const selected = prefs.colorScheme === "dark" ? (prefs.amoledMode ? "amoled" : "dark") : prefs.colorScheme;
      return (
        <>
          <h1>{t("onboarding.theme.title", "Choose Your Theme")}</h1>
          <div className="onboarding-options">
            {options.map((o) => (
              <button key={o.id} className="option" type="button" aria-pressed={selected === o.id} onClick={() => set(o.update)}>
                <strong>{o.title}</strong>
                <small>{o.body}</small>
              </button>
            ))}
          </div>
          {changeLater}
        </>
      );
    }
    case "accent":
      return (
        <>
          <h1>{t("onboarding.accent.title", "Pick Your Color")}</h1>
          <div className="swatches">
            {ACCENT_PALETTE.map((c) => (
              <button
                key={c.color}
                type="button"
                className="swatch"
                aria-label={t(c.key, c.label)}
                aria-pressed={prefs.accentColor === c.color}
                style={{ background: c.color }}
                onClick={() => set({ accentColor: c.color, accentContrast: c.contrast })}
              />
            ))}
          </div>
          {changeLater}
        </>
      );
    case "explicit": {
      // Shown at once; the service learns it once the member's settings are read.
      const choose = (show: boolean) => {
        nativeLayer().explicitMedia.setShowFlag(show);
        writeKey(NSFW_PENDING_KEY, show ? "1" : "0");
      };
      return (
        <>
          <h1>{t("onboarding.explicit.title", "Explicit Content")}</h1>
          <div className="actions">
            <button className="btn secondary" type="button" onClick={() => { choose(true); next(); }}>
              {t("onboarding.explicit.show", "Show Them")}
            </button>
            <button className="btn secondary" type="button" onClick={() => { choose(false); next(); }}>
              {t("onboarding.explicit.blur", "Keep Them Blurred")}
            </button>
          </div>
        </>
      );
    }
    case "updates":
      return (
        <>
          <h1>{t("onboarding.updates.title", "Automatic Updates")}</h1>
          <div className="actions">
            <button className="btn" type="button" onClick={() => { writeKey("hotswap-auto-update", "true"); next(); }}>
              {t("onboarding.updates.on", "Turn On")}
            </button>
            <button className="btn secondary" type="button" onClick={() => { writeKey("hotswap-auto-update", "false"); next(); }}>
              {t("onboarding.updates.ask", "Ask me each time")}
            </button>
          </div>
        </>
      );
    default:
      return <PermissionStep kind={step} next={next} />;
  }
}

function PermissionStep({ kind, next }: { kind: Permission; next: () => void }) {
  const { t } = useTranslation();
  const [state, setState] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    void permissionState(kind).then((s) => alive && setState(s));
    return () => {
      alive = false;
    };
  }, [kind]);
  const titles: Record<Permission, [string, string]> = {
    notifications: [t("onboarding.notifications.title", "Notifications"), t("onboarding.notifications.allow", "Allow Notifications")],
    location: [t("onboarding.location.title", "Location"), t("onboarding.location.allow", "Allow Location")],
    microphone: [t("onboarding.microphone.title", "Microphone"), t("onboarding.microphone.allow", "Allow Microphone")],
    camera: [t("onboarding.camera.title", "Camera"), t("onboarding.camera.allow", "Allow Camera")],
  };
  const [title, allow] = titles[kind];
  return (
    <>
      <h1>{title}</h1>
      <div className="actions">
        {state === "granted" ? (
          <button className="btn" type="button" onClick={next}>
            {t("onboarding.next", "Next")}
          </button>
        ) : (
          <button className="btn" type="button" disabled={state === null} onClick={() => void requestPermission(kind).then(next)}>
            {allow}
          </button>
        )}
        <button className="btn ghost" type="button" onClick={next}>
          {t("onboarding.skip", "Skip for now")}
        </button>
      </div>
    </>
  );
}
