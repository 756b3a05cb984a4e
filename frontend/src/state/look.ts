import { readableAccent } from "../lib/contrast";
import type { Preferences } from "../lib/preferences";

// Applies the look from the preferences to the document.

const SURFACES = {
  light: { bg: "#ffffff", surface: "#f4f4f5", surface2: "#e4e4e7", text: "#111113" },
  dark: { bg: "#0b0b0d", surface: "#16161a", surface2: "#202026", text: "#f4f4f5" },
  amoled: { bg: "#000000", surface: "#121214", surface2: "#1c1c1f", text: "#f4f4f5" },
};

let forcedDark = 0;
// The look last applied, so a change of the desktop's scheme or of a hold
// can apply it again.
let applied: { p: Preferences; root: HTMLElement } | null = null;

function reapply(): void {
  if (applied) applyLook(applied.p, applied.root);
}

/** Screens that need the dark scheme hold it while open. */
export function holdDarkScheme(): () => void {
  forcedDark++;
  reapply();
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    forcedDark--;
    reapply();
  };
}

const SYSTEM_DARK = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(SYSTEM_DARK).matches;
}

/** While the look follows the system, a change of the desktop's colour scheme applies at once. */
export function followSystemScheme(): () => void {
  if (typeof matchMedia !== "function") return () => {};
  const query = matchMedia(SYSTEM_DARK);
  const changed = () => {
    if (applied?.p.colorScheme === "system") reapply();
  };
  query.addEventListener("change", changed);
  return () => query.removeEventListener("change", changed);
}

export function applyLook(p: Preferences, root: HTMLElement = document.documentElement): void {
  applied = { p, root };
  const scheme = forcedDark > 0 ? "dark" : p.colorScheme === "system" ? (systemPrefersDark() ? "dark" : "light") : p.colorScheme;
  root.dataset.scheme = scheme;
  if (p.amoledMode) root.dataset.amoled = "true";
  else delete root.dataset.amoled;
  root.style.setProperty("--accent", p.accentColor);
  root.style.setProperty("--accent-contrast", p.accentContrast);
  const pronounced = p.revealEffectStrength === "pronounced";
  root.style.setProperty("--reveal-translate-y", pronounced ? "40px" : "20px");
  root.style.setProperty("--reveal-scale", pronounced ? "0.92" : "0.96");
  root.style.setProperty("--reveal-blur", pronounced ? "4px" : "2px");
  const meta = document.querySelector<HTMLMetaElement>('meta[name="color-scheme"]');
  if (meta) meta.content = p.colorScheme === "dark" ? "only dark" : p.colorScheme === "light" ? "only light" : "light dark only";
  const colours = scheme === "light" ? SURFACES.light : p.amoledMode ? SURFACES.amoled : SURFACES.dark;
  root.style.setProperty("--accent-readable", readableAccent(p.accentColor, colours.text, [colours.bg, colours.surface, colours.surface2]));
}
