#!/usr/bin/env node
// Lists, per locale, what its catalogue lacks or has wrong against en-US:
// missing and extra keys, placeholder differences, empty texts and the rest
// of what the page tests check.
//   node scripts/missing-translations.mjs            every locale, first 20 keys of each kind
//   node scripts/missing-translations.mjs de-DE --all  one locale, every key
import { relative } from "node:path";
import { BASE_LOCALE, catalogueFile, checkLocales, describeProblems } from "./i18n-locales.mjs";
import { FRONTEND } from "./i18n-scan.mjs";

const args = process.argv.slice(2);
const all = args.includes("--all");
const wanted = args.filter((a) => !a.startsWith("--"));
const results = checkLocales().filter(({ tag }) => tag !== BASE_LOCALE && (!wanted.length || wanted.includes(tag)));
const unknown = wanted.filter((tag) => !results.some((r) => r.tag === tag));
if (unknown.length) console.error(`no catalogue for ${unknown.join(", ")}`);
let failing = 0;
for (const { tag, problems } of results) {
  const lines = describeProblems(problems, all ? Infinity : 20);
  console.log(`${tag} (${relative(FRONTEND, catalogueFile(tag))}): ${lines.length ? "" : "complete"}`);
  for (const line of lines) console.log(`  ${line}`);
  if (lines.length) failing++;
}
if (!results.length) console.log("no translated catalogue yet");
process.exit(failing || unknown.length ? 1 : 0);
