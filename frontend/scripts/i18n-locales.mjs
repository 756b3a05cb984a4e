// Checks the translated catalogues against the en-US one: the same keys and
// nesting, the plural forms each language needs, the same placeholders, no
// empty text, the locale's own name, Serbian in Cyrillic, and the file laid
// out like en-US (key order, indentation). The page tests and
// `npm run i18n:missing` both use it, so a translator sees what the tests see.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { FRONTEND } from "./i18n-scan.mjs";

export const LOCALES_DIR = join(FRONTEND, "public/locales");
export const BASE_LOCALE = "en-US";

/** Each locale's name for itself, the `language_name` of its file. */
export const LANGUAGE_NAMES = {
  "ar-EG": "العربية (مصر)",
  "ar-SA": "العربية (السعودية)",
  "bs-BA": "Bosanski (Bosna i Hercegovina)",
  "de-DE": "Deutsch (Deutschland)",
  "en-US": "English (United States)",
  "es-419": "Español (Latinoamérica)",
  "es-ES": "Español (España)",
  "fr-FR": "Français (France)",
  "hr-HR": "Hrvatski (Hrvatska)",
  "nl-NL": "Nederlands (Nederland)",
  "pt-BR": "Português (Brasil)",
  "pt-PT": "Português (Portugal)",
  "sl-SI": "Slovenščina (Slovenija)",
  "sr-Cyrl-RS": "Српски (Србија)",
};

/**
 * The plural forms each language's catalogue carries, in file order. French,
 * Spanish and Portuguese keep one and other only: the page fills the "many"
 * of newer plural rules (a million) from "other" when it loads them.
 */
export const PLURAL_FORMS = {
  ar: ["zero", "one", "two", "few", "many", "other"],
  sl: ["one", "two", "few", "other"],
  bs: ["one", "few", "other"],
  hr: ["one", "few", "other"],
  sr: ["one", "few", "other"],
};
const DEFAULT_PLURAL_FORMS = ["one", "other"];
export const PLURAL_SUFFIXES = ["zero", "one", "two", "few", "many", "other"];

export function pluralForms(tag) {
  return PLURAL_FORMS[tag.split("-")[0].toLowerCase()] ?? DEFAULT_PLURAL_FORMS;
}

/** Words Serbian keeps in Latin letters: names of brands, services, file formats and keys, and a few technical terms. */
export const LATIN_IN_SERBIAN = [
  "Tovix", "Apple", "Google Cloud", "Google", "Gemini", "Anthropic", "Claude", "OpenAI", "DeepL", "Facebook", "Instagram", "Twitter", "X",
  "OnlyFans", "JustFor.Fans", "Spotify", "GIPHY", "GIFs", "GIF", "MP4", "JPEG", "HEIC", "PNG", "WebP", "WebM", "MKV",
  "AMOLED", "OLED", "PrEP", "API", "AI", "GPS", "URL", "Enter",
];

const PLACEHOLDER = /\{\{\s*([^{}]*?)\s*\}\}/g;

/** The names of a text's placeholders, sorted (a multiset). */
export function placeholders(text) {
  return [...text.matchAll(PLACEHOLDER)].map((m) => m[1]).sort();
}

const isGroup = (value) => typeof value === "object" && value !== null && !Array.isArray(value);

/** The leaves of a catalogue by dotted key, in file order, and what is not a text or a group. */
export function flatten(tree) {
  const texts = new Map();
  const odd = [];
  const walk = (node, prefix) => {
    for (const [name, value] of Object.entries(node)) {
      const key = prefix ? `${prefix}.${name}` : name;
      if (typeof value === "string") texts.set(key, value);
      else if (isGroup(value)) walk(value, key);
      else odd.push(key);
    }
  };
  walk(tree, "");
  return { texts, odd };
}

/** The bases that en-US writes as plural pairs (`_one` and `_other`). */
export function pluralBases(baseTexts) {
  const bases = new Set();
  for (const key of baseTexts.keys()) {
    const base = key.endsWith("_one") ? key.slice(0, -4) : null;
    if (base && baseTexts.has(`${base}_other`)) bases.add(base);
  }
  return bases;
}

/**
 * The keys a locale's file must hold, in file order, each with the en-US key
 * its text translates: plural pairs become the language's own forms.
 */
export function expectedKeys(baseTexts, tag) {
  const bases = pluralBases(baseTexts);
  const expected = new Map();
  for (const key of baseTexts.keys()) {
    const base = key.replace(/_(one|other)$/, "");
    if (base !== key && bases.has(base)) {
      for (const form of pluralForms(tag)) expected.set(`${base}_${form}`, `${base}_other`);
    } else {
      expected.set(key, key);
    }
  }
  return expected;
}

/** Whether a plural form of the language covers more than one number, so it must show the count. */
function coversSeveralNumbers(tag, form) {
  let rules;
  try {
    rules = new Intl.PluralRules(tag);
  } catch {
    return true;
  }
  let seen = 0;
  for (let n = 0; n <= 1000 && seen < 2; n++) if (rules.select(n) === form) seen++;
  return seen > 1;
}

function samePlaceholders(text, english, { tag, form }) {
  const wanted = placeholders(english);
  const got = placeholders(text);
  if (!form || !wanted.includes("count")) return got.join() === wanted.join();
  // A form for exactly one number may spell it out ("One message", "رسالتان").
  const others = (list) => list.filter((name) => name !== "count").join();
  if (others(got) !== others(wanted)) return false;
  return got.includes("count") || !coversSeveralNumbers(tag, form);
}

/** Letters of Latin script left in a text, outside its placeholders and the allowed names. */
export function latinWords(text) {
  let rest = text.replace(PLACEHOLDER, " ");
  for (const word of [...LATIN_IN_SERBIAN].sort((a, b) => b.length - a.length)) {
    rest = rest.replace(new RegExp(`(?<![\\p{L}\\p{N}])${word.replace(/[.]/g, "\\.")}(?![\\p{L}\\p{N}])`, "gu"), " ");
  }
  return rest.match(/[\p{Script=Latin}]+/gu) ?? [];
}

/** Reads a catalogue file: its tree, or why it is not UTF-8 JSON holding a group of texts. */
export function parseCatalogue(bytes) {
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return { error: "is not UTF-8" };
  }
  if (text.startsWith("\uFEFF")) return { error: "starts with a byte-order mark" };
  let tree;
  try {
    tree = JSON.parse(text);
  } catch (e) {
    return { error: `is not JSON: ${e.message}` };
  }
  return isGroup(tree) ? { tree } : { error: "does not hold a JSON object" };
}

/**
 * What is wrong with one locale's catalogue against en-US, as lists of keys
 * by problem: {file, shape, missing, extra, placeholders, empty, languageName, latin}.
 * `base` is the en-US tree.
 */
export function checkCatalogue(tag, bytes, base) {
  const problems = { file: [], shape: [], missing: [], extra: [], placeholders: [], empty: [], languageName: [], latin: [], layout: [] };
  const parsed = parseCatalogue(bytes);
  if (parsed.error) {
    problems.file.push(parsed.error);
    return problems;
  }
  const { texts: baseTexts } = flatten(base);
  const { texts, odd } = flatten(parsed.tree);
  problems.shape.push(...odd.map((key) => `${key} (not a text or a group)`));
  const expected = expectedKeys(baseTexts, tag);
  // A text where en-US has a group, or a group where it has a text.
  const baseGroups = new Set([...baseTexts.keys()].flatMap((key) => key.split(".").slice(0, -1).map((_, i, parts) => parts.slice(0, i + 1).join("."))));
  for (const key of texts.keys()) {
    if (baseGroups.has(key)) problems.shape.push(`${key} (a text where en-US has a group)`);
  }
  for (const key of [...texts.keys(), ...odd]) {
    const parts = key.split(".");
    for (let i = 1; i < parts.length; i++) {
      const group = parts.slice(0, i).join(".");
      if (expected.has(group)) {
        problems.shape.push(`${group} (a group where en-US has a text)`);
        break;
      }
    }
  }
  problems.shape = [...new Set(problems.shape)];

  for (const [key, englishKey] of expected) {
    const text = texts.get(key);
    if (text === undefined) {
      problems.missing.push(key);
      continue;
    }
    if (!text.trim()) problems.empty.push(key);
    const form = englishKey !== key ? PLURAL_SUFFIXES.find((s) => key.endsWith(`_${s}`)) : undefined;
    if (!samePlaceholders(text, baseTexts.get(englishKey), { tag, form })) {
      problems.placeholders.push(`${key} (has ${placeholders(text).map((p) => `{{${p}}}`).join(" ") || "none"}, en-US ${placeholders(baseTexts.get(englishKey)).map((p) => `{{${p}}}`).join(" ") || "none"})`);
    }
    if (tag.toLowerCase().startsWith("sr-cyrl")) {
      const latin = latinWords(text);
      if (latin.length) problems.latin.push(`${key} (${[...new Set(latin)].join(", ")})`);
    }
  }
  for (const key of texts.keys()) if (!expected.has(key) && !baseGroups.has(key)) problems.extra.push(key);
  // Laid out as the tools write it, so that a rename or a regenerated file changes only what changed.
  const canonical = `${JSON.stringify(nest(texts), null, 2)}\n`;
  if (!odd.length && new TextDecoder().decode(bytes) !== canonical) {
    const order = [...flatten(nest(texts)).texts.keys()];
    const at = [...texts.keys()].findIndex((key, i) => key !== order[i]);
    problems.layout.push(at >= 0 ? `${[...texts.keys()][at]} (keys in en-US order, plural forms zero to other, expected ${order[at]} here)` : "2-space indentation and a final newline");
  }
  const name = LANGUAGE_NAMES[tag];
  if (name === undefined) problems.languageName.push(`${tag} is not one of the page's locales`);
  else if (texts.get("language_name") !== name) problems.languageName.push(`language_name is ${JSON.stringify(texts.get("language_name") ?? null)}, not ${JSON.stringify(name)}`);
  return problems;
}

const PROBLEM_TITLES = {
  file: "file",
  shape: "not shaped like en-US",
  missing: "missing",
  extra: "not in en-US",
  placeholders: "placeholders differ",
  empty: "empty",
  languageName: "language name",
  latin: "Latin letters",
  layout: "layout",
};

/** One line per kind of problem, naming the first `limit` keys of each. */
export function describeProblems(problems, limit = 20) {
  return Object.entries(problems)
    .filter(([, list]) => list.length)
    .map(([kind, list]) => {
      const shown = list.slice(0, limit).join(", ");
      return `${PROBLEM_TITLES[kind]} (${list.length}): ${shown}${list.length > limit ? `, … ${list.length - limit} more` : ""}`;
    });
}

/** The tags of the locale folders that hold a catalogue, sorted. */
export function localeTags(dir = LOCALES_DIR) {
  return readdirSync(dir, { withFileTypes: true })
    .filter((entry) => entry.isDirectory() && existsSync(join(dir, entry.name, "translation.json")))
    .map((entry) => entry.name)
    .sort();
}

export function catalogueFile(tag, dir = LOCALES_DIR) {
  return join(dir, tag, "translation.json");
}

/** Every locale folder checked against en-US: [{tag, problems}]. */
export function checkLocales(dir = LOCALES_DIR) {
  const base = JSON.parse(readFileSync(catalogueFile(BASE_LOCALE, dir), "utf8"));
  return localeTags(dir).map((tag) => ({ tag, problems: checkCatalogue(tag, readFileSync(catalogueFile(tag, dir)), base) }));
}

/** The plural bases of a catalogue: an "_other" with another form beside it ("x_other" alone is an ordinary key). */
function pluralsOfFile(texts) {
  const bases = new Set();
  for (const key of texts.keys()) {
    const m = /^(.*)_other$/.exec(key);
    if (m && PLURAL_SUFFIXES.some((s) => s !== "other" && texts.has(`${m[1]}_${s}`))) bases.add(m[1]);
  }
  return bases;
}

/** The key a catalogue file sorts a text under: plural forms sit together, in PLURAL_SUFFIXES order. */
function fileOrder(texts) {
  const bases = pluralsOfFile(texts);
  return (key) => {
    const m = /^(.*)_([a-z]+)$/.exec(key);
    return m && bases.has(m[1]) && PLURAL_SUFFIXES.includes(m[2]) ? [`${m[1]}_one`, PLURAL_SUFFIXES.indexOf(m[2])] : [key, 0];
  };
}

/**
 * A catalogue tree from dotted keys, ordered like the en-US file: `language_name`
 * first, then every group's names sorted, a plural's forms in PLURAL_SUFFIXES order.
 */
export function nest(texts) {
  const order = fileOrder(texts);
  const compare = (a, b) => {
    const [ka, ia] = order(a);
    const [kb, ib] = order(b);
    return ka < kb ? -1 : ka > kb ? 1 : ia - ib;
  };
  const keys = [...texts.keys()].filter((k) => k !== "language_name");
  // Sorting whole keys part by part gives every group's names in order.
  const parts = (key) => key.split(".");
  keys.sort((a, b) => {
    const pa = parts(a);
    const pb = parts(b);
    for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
      if (pa[i] === pb[i]) continue;
      const last = i === pa.length - 1 && i === pb.length - 1;
      if (last) return compare(a, b);
      return pa[i] < pb[i] ? -1 : 1;
    }
    return pa.length - pb.length;
  });
  const tree = texts.has("language_name") ? { language_name: texts.get("language_name") } : {};
  for (const key of keys) {
    const path = parts(key);
    let node = tree;
    for (const part of path.slice(0, -1)) node = node[part] ??= {};
    node[path.at(-1)] = texts.get(key);
  }
  return tree;
}

/**
 * A catalogue with its keys renamed (old key → new key); a plural's forms
 * follow their base. Returns the new tree, the renames made, and the keys
 * left alone because the new name was already taken.
 */
export function renameCatalogueKeys(tree, renames) {
  const { texts } = flatten(tree);
  const out = new Map();
  const renamed = [];
  const taken = [];
  const plurals = pluralsOfFile(texts);
  const newName = (key) => {
    if (renames.has(key)) return renames.get(key);
    const m = /^(.*)_([a-z]+)$/.exec(key);
    if (m && PLURAL_SUFFIXES.includes(m[2]) && plurals.has(m[1]) && renames.has(m[1])) return `${renames.get(m[1])}_${m[2]}`;
    return null;
  };
  for (const [key, text] of texts) {
    const to = newName(key);
    if (to === null) continue;
    if (texts.has(to) && newName(to) === null) {
      taken.push(`${key} -> ${to}`);
      out.set(key, text);
    } else {
      out.set(to, text);
      renamed.push(`${key} -> ${to}`);
    }
  }
  for (const [key, text] of texts) if (newName(key) === null && !out.has(key)) out.set(key, text);
  return { tree: nest(out), renamed, taken };
}
