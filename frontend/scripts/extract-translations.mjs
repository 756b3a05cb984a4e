#!/usr/bin/env node
// Writes the en-US catalogue from the defaults in the page's sources.
//   node scripts/extract-translations.mjs           write public/locales/en-US/translation.json
//   node scripts/extract-translations.mjs --check   only say whether it is up to date
// Either way it stops on a text the catalogue cannot be made from.
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { relative } from "node:path";
import { buildCatalogue, CATALOGUE, FRONTEND, scanSources } from "./i18n-scan.mjs";

const check = process.argv.includes("--check");
const { text, issues } = buildCatalogue(scanSources());
if (issues.length) {
  for (const { where, message } of issues) console.error(`${where}: ${message}`);
  console.error(`${issues.length} translation problem(s); the catalogue was not written.`);
  process.exit(1);
}
const current = existsSync(CATALOGUE) ? readFileSync(CATALOGUE, "utf8") : "";
const where = relative(FRONTEND, CATALOGUE);
if (current === text) {
  console.log(`${where} is up to date.`);
} else if (check) {
  console.error(`${where} is out of date: run npm run i18n:extract.`);
  process.exit(1);
} else {
  writeFileSync(`${CATALOGUE}.tmp`, text);
  renameSync(`${CATALOGUE}.tmp`, CATALOGUE);
  console.log(`${where} written.`);
}
