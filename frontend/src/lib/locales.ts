// Locale tags the page speaks, and how any tag a browser, the system or an old
// setting gives is matched to one of them.

export const FALLBACK_LOCALE = "en-US";

/** Used only when a build carries no catalogue at all. */
const BUILT_IN_LOCALES = ["de-DE", "en-US"];

/** The locale a bare language means, when the build has it. */
const LANGUAGE_DEFAULTS: Record<string, string> = { ar: "ar-SA", en: "en-US", es: "es-ES", pt: "pt-PT" };

const RIGHT_TO_LEFT = new Set(["ar-eg", "ar-sa"]);

/** The tags of packed catalogue paths ".../locales/{tag}/translation.json", sorted by tag. */
export function localesOfFiles(paths: readonly string[]): string[] {
  const tags = paths.flatMap((path) => /\/locales\/([^/]+)\/translation\.json$/.exec(path)?.[1] ?? []);
  return tags.length ? [...new Set(tags)].sort() : [...BUILT_IN_LOCALES];
}

/** The supported locale a tag stands for, or null when none fits. */
export function matchLocale(tag: string | null | undefined, supported: readonly string[]): string | null {
  let wanted = (tag ?? "").trim().replace(/_/g, "-");
  if (!wanted) return null;
  let parts = wanted.split("-").filter(Boolean);
  if (parts[0]?.toLowerCase() === "arz") {
    wanted = "ar-EG";
    parts = ["ar", "EG"];
  }
  for (let n = parts.length; n > 0; n--) {
    const prefix = parts.slice(0, n).join("-").toLowerCase();
    const exact = supported.find((s) => s.toLowerCase() === prefix);
    if (exact) return exact;
  }
  const language = parts[0].toLowerCase();
  const candidates = supported.filter((s) => s.split("-")[0].toLowerCase() === language);
  if (!candidates.length) return null;
  if (language === "es") {
    const region = parts.slice(1).find((p) => /^([a-z]{2}|\d{3})$/i.test(p));
    if (region && region.toUpperCase() !== "ES" && candidates.includes("es-419")) return "es-419";
  }
  const preferred = LANGUAGE_DEFAULTS[language];
  if (preferred && candidates.includes(preferred)) return preferred;
  return candidates[0];
}

/** Like matchLocale, with the fallback locale where nothing fits. */
export function localeFor(tag: string | null | undefined, supported: readonly string[]): string {
  return matchLocale(tag, supported) ?? FALLBACK_LOCALE;
}

/** The first of the tags that matches a supported locale. */
export function firstMatch(tags: readonly (string | null | undefined)[], supported: readonly string[]): string | null {
  for (const tag of tags) {
    const hit = matchLocale(tag, supported);
    if (hit) return hit;
  }
  return null;
}

export function textDirection(tag: string): "rtl" | "ltr" {
  return RIGHT_TO_LEFT.has(tag.toLowerCase()) ? "rtl" : "ltr";
}

type Catalogue = { [name: string]: unknown };
const PLURAL_FORM = /^(.*)_(zero|one|two|few|many)$/;

/**
 * A catalogue with every plural form the engine's rules give the locale: a
 * form the file lacks reads like its "_other" text. French, Spanish and
 * Portuguese files carry one and other only, while newer plural rules call a
 * million "many"; without this, such counts would show the English text.
 */
export function withPluralFallbacks(catalogue: Catalogue, tag: string): Catalogue {
  let categories: string[];
  try {
    categories = new Intl.PluralRules(tag).resolvedOptions().pluralCategories;
  } catch {
    return catalogue;
  }
  const fill = (group: Catalogue): Catalogue => {
    const out: Catalogue = {};
    const bases = new Set<string>();
    for (const [name, value] of Object.entries(group)) {
      out[name] = value !== null && typeof value === "object" && !Array.isArray(value) ? fill(value as Catalogue) : value;
      const base = PLURAL_FORM.exec(name)?.[1];
      if (base !== undefined && typeof group[`${base}_other`] === "string") bases.add(base);
    }
    for (const base of bases) {
      for (const category of categories) out[`${base}_${category}`] ??= group[`${base}_other`];
    }
    return out;
  };
  return fill(catalogue);
}
