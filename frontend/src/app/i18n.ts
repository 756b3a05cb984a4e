import i18next, { type i18n as I18n } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import HttpBackend from "i18next-http-backend";
import { initReactI18next } from "react-i18next";
import { FALLBACK_LOCALE, firstMatch, localesOfFiles, matchLocale, textDirection, withPluralFallbacks } from "../lib/locales";
import { readKey } from "../lib/storage";
import { logger } from "../state/logger";

// Translations: every text on screen is a key with its English default written
// beside it; the catalogue of the member's language loads on top from
// "/locales/{tag}/translation.json".
export const APP_NAME = "Tovix";

/** The stored language choice; the library writes it on every change. */
export const LANGUAGE_KEY = "i18nextLng";

/** The library's test-mode language, which shows keys instead of texts. */
const TEST_MODE_LANGUAGE = "cimode";

// Only the paths of the packed catalogues are read here: they are the list of
// languages the page speaks.
const packedCatalogues = import.meta.glob("../../public/locales/*/translation.json");
export const SUPPORTED_LOCALES: readonly string[] = localesOfFiles(Object.keys(packedCatalogues));

/** Never matches a locale, so the library moves on to the next candidate. */
const NO_MATCH = "und";

export interface TranslationOptions {
  supported?: readonly string[];
  /** Where catalogues load from; the page's own origin unless a test says otherwise. */
  loadPath?: string;
}

/**
 * Sets the library up on an instance: language detection (stored choice,
 * then the browser's languages), catalogue loading by exact tag, and the
 * page-framework binding. The language is known when this returns; the
 * returned promise settles once its catalogue has loaded or failed.
 */
export function configureTranslations(instance: I18n, options: TranslationOptions = {}): Promise<unknown> {
  const supported = options.supported ?? SUPPORTED_LOCALES;
  const ready = instance
    .use(HttpBackend)
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      supportedLngs: [...supported],
      nonExplicitSupportedLngs: false,
      load: "currentOnly",
      fallbackLng: FALLBACK_LOCALE,
      ns: ["translation"],
      defaultNS: "translation",
      // The language is chosen before the first render; catalogues still load in the background.
      initAsync: false,
      backend: {
        loadPath: options.loadPath ?? "/locales/{{lng}}/{{ns}}.json",
        parse: (data: string, languages?: string | string[]) => {
          const tag = Array.isArray(languages) ? languages[0] : languages;
          const catalogue = JSON.parse(data);
          return tag ? withPluralFallbacks(catalogue, tag) : catalogue;
        },
      },
      detection: {
        order: ["localStorage", "navigator"],
        lookupLocalStorage: LANGUAGE_KEY,
        caches: ["localStorage"],
        convertDetectedLanguage: (tag: string) => matchLocale(tag, supported) ?? NO_MATCH,
      },
      interpolation: { escapeValue: false, defaultVariables: { appName: APP_NAME, appFolder: APP_NAME } },
      returnNull: false,
      returnEmptyString: false,
      // Screens show the defaults until a catalogue arrives, then its texts.
      react: { useSuspense: false, bindI18nStore: "added" },
    });
  // Every catalogue right after start, so a later switch shows at once.
  void ready.then(() => instance.loadLanguages([...supported]));
  return ready;
}

export function setUpTranslations(): I18n {
  void configureTranslations(i18next);
  return i18next;
}

/** True when no stored choice names a language the page speaks. */
export function isFirstLanguageRun(supported: readonly string[] = SUPPORTED_LOCALES): boolean {
  return matchLocale(readKey(LANGUAGE_KEY), supported) === null;
}

export interface LanguageFollower {
  /** The document root whose `lang` and `dir` follow the language. */
  root: { lang: string; dir: string };
  /** Tells the native side the language (only inside the application shell). */
  sendLocale?: (locale: string) => Promise<unknown>;
}

/** Keeps the document and the native side in step with the language, now and on every change. */
export function followLanguage(instance: I18n, { root, sendLocale }: LanguageFollower): void {
  let sent: string | null = null;
  const apply = (tag: string | undefined) => {
    if (!tag || tag === TEST_MODE_LANGUAGE) return;
    root.lang = tag;
    root.dir = textDirection(tag);
    if (!sendLocale || tag === sent) return;
    sent = tag;
    sendLocale(tag).catch((e) => logger.warn("[api-locale] failed to set:", e));
  };
  apply(instance.language);
  instance.on("languageChanged", apply);
}

function browserLanguages(): string[] {
  if (typeof navigator === "undefined") return [];
  return [...(navigator.languages ?? []), navigator.language].filter(Boolean);
}

/**
 * The first run's choice: the system's locale (inside the shell), else the
 * browser's languages, else en-US. Switching stores it.
 */
export async function chooseFirstLanguage(
  instance: I18n,
  askSystem: (() => Promise<string | null>) | null,
  supported: readonly string[] = SUPPORTED_LOCALES,
): Promise<void> {
  const system = askSystem ? await askSystem().catch(() => null) : null;
  await instance.changeLanguage(firstMatch([system, ...browserLanguages()], supported) ?? FALLBACK_LOCALE);
}

/** The member's choice from the language setting; a tag the page lacks falls back to en-US. */
export async function changeLanguage(tag: string, instance: I18n = i18next, supported: readonly string[] = SUPPORTED_LOCALES): Promise<void> {
  await instance.changeLanguage(matchLocale(tag, supported) ?? FALLBACK_LOCALE);
}

/** A translation outside React: the key, its English default and the values it names. */
export function translate(key: string, fallback: string, values?: Record<string, unknown>): string {
  // Before the library has started (early start-up, tests outside a page) it answers "", not the default.
  if (!i18next.isInitialized) return fallback.replace(/\{\{\s*(\w+)\s*\}\}/g, (all, name: string) => (values && name in values ? String(values[name]) : all));
  // i18n-forward: callers write `translate("literal.key", "Default")`, which the catalogue check reads.
  return i18next.t(key, { defaultValue: fallback, ...values });
}
