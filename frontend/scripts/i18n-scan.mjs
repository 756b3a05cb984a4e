// Reads the page's sources for translation keys and their English defaults.
// The en-US catalogue is generated from what this finds, and the page tests
// check it, so a text on screen always has its key and default in the code.
//
// A text is written in one of two forms:
//   t("group.key", "English default", { values })     (also i18next.t, i18n.t, translate)
//   { key: "group.key", text: "English default" }     (a record translated later
//                                                      as t(record.key, record.text);
//                                                      `label` or `title` may stand for `text`)
// A record with key "" carries a text that is shown as it is (a server's own message).
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";

export const FRONTEND = join(import.meta.dirname, "..");
export const CATALOGUE = join(FRONTEND, "public/locales/en-US/translation.json");
export const LANGUAGE_NAME = "English (United States)";

const TEXT_FIELDS = new Set(["text", "label", "title"]);
/** The one group whose name is not lower snake case. */
const CAMEL_GROUP = "sexualHealth";

/** TypeScript files under the folders, sorted, skipping the named folders. */
export function typeScriptFiles(folders, skippedFolders, keep = () => true) {
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        if (!skippedFolders.includes(entry.name)) walk(path);
      } else if (/\.tsx?$/.test(entry.name) && !entry.name.endsWith(".d.ts") && keep(entry.name)) {
        out.push(path);
      }
    }
  };
  for (const folder of folders) walk(folder);
  return out.sort();
}

/** Page sources: everything under src/ except tests and test helpers. */
export function pageSources(root = FRONTEND) {
  return typeScriptFiles([join(root, "src")], ["testing", "node_modules"], (name) => !/\.test\.tsx?$/.test(name));
}

export function parse(file, text = readFileSync(file, "utf8")) {
  return ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
}

function literal(node) {
  return node && (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) ? node.text : null;
}

function isTranslateCall(node) {
  if (!ts.isCallExpression(node)) return false;
  const callee = node.expression;
  return (ts.isIdentifier(callee) && (callee.text === "t" || callee.text === "translate")) || (ts.isPropertyAccessExpression(callee) && callee.name.text === "t");
}

function property(object, name) {
  if (!object || !ts.isObjectLiteralExpression(object)) return undefined;
  return object.properties.find((p) => (ts.isPropertyAssignment(p) || ts.isShorthandPropertyAssignment(p)) && p.name && ts.isIdentifier(p.name) && p.name.text === name);
}

/** `t(x.key, x.text)`: a record whose literals were checked where it was written. */
function isRecordCall(args) {
  const [key, text] = args;
  return (
    key && text && ts.isPropertyAccessExpression(key) && ts.isPropertyAccessExpression(text) &&
    key.name.text === "key" && TEXT_FIELDS.has(text.name.text) && key.expression.getText() === text.expression.getText()
  );
}

/** The one helper that hands its caller's literals on, marked "i18n-forward" on the line before. */
function isForwarder(source, node) {
  const line = source.getLineAndCharacterOfPosition(node.getStart()).line;
  const previous = source.text.split("\n")[line - 1] ?? "";
  return previous.includes("i18n-forward");
}

/**
 * Every text of the sources: entries {key, text, where} and problems {where, message}.
 * Plural texts (those given a `count`) yield the "_one" and "_other" keys.
 */
export function scanSources(files = pageSources()) {
  const entries = [];
  const problems = [];
  for (const file of files) {
    const source = parse(file);
    const at = (node) => `${relative(FRONTEND, file)}:${source.getLineAndCharacterOfPosition(node.getStart()).line + 1}`;
    const add = (key, text, node, options) => {
      if (!text.trim()) {
        problems.push({ where: at(node), message: `"${key}" has an empty default` });
        return;
      }
      const count = property(options, "count");
      if (count) {
        const one = literal(property(options, "defaultValue_one")?.initializer) ?? text;
        entries.push({ key: `${key}_one`, text: one, where: at(node) }, { key: `${key}_other`, text, where: at(node) });
      } else {
        entries.push({ key, text, where: at(node) });
      }
    };
    const visit = (node) => {
      if (isTranslateCall(node)) {
        const [keyNode, textNode, options] = node.arguments;
        const key = literal(keyNode);
        const text = literal(textNode);
        if (key !== null && text !== null) add(key, text, node, options);
        else if (!isRecordCall(node.arguments) && !isForwarder(source, node)) problems.push({ where: at(node), message: `t() without a literal key and default: ${node.getText().slice(0, 80)}` });
      } else if (ts.isObjectLiteralExpression(node)) {
        const keyProp = property(node, "key");
        const textProp = [...TEXT_FIELDS].map((f) => property(node, f)).find(Boolean);
        if (keyProp && textProp && ts.isPropertyAssignment(keyProp)) {
          const key = literal(keyProp.initializer);
          const text = ts.isPropertyAssignment(textProp) ? literal(textProp.initializer) : null;
          if (key === null) problems.push({ where: at(node), message: `a text record without a literal key: ${keyProp.getText().slice(0, 80)}` });
          else if (key !== "" && text === null) problems.push({ where: at(node), message: `"${key}" has no literal default` });
          else if (key !== "") add(key, text, node, undefined);
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return { entries, problems };
}

/** Keys are dotted lower snake_case groups (one group, sexualHealth, excepted). */
export function isKeyWellFormed(key) {
  return key.split(".").every((part, i) => /^[a-z][a-z0-9_]*$/.test(part) || (i === 0 && part === CAMEL_GROUP));
}

export function isCamelCaseKey(key) {
  return key.split(".").some((part, i) => /[a-z][A-Z]/.test(part) && !(i === 0 && part === CAMEL_GROUP));
}

/** The en-US catalogue the entries give, and what keeps them from being one. */
export function buildCatalogue({ entries, problems }) {
  const issues = [...problems];
  const byKey = new Map();
  for (const entry of entries) {
    if (!isKeyWellFormed(entry.key)) issues.push({ where: entry.where, message: `"${entry.key}" is not a dotted lower snake_case key` });
    const seen = byKey.get(entry.key);
    if (!seen) byKey.set(entry.key, entry);
    else if (seen.text !== entry.text) {
      issues.push({ where: entry.where, message: `"${entry.key}" has two defaults: ${JSON.stringify(seen.text)} (${seen.where}) and ${JSON.stringify(entry.text)}` });
    }
  }
  const tree = {};
  for (const key of [...byKey.keys()].sort()) {
    const parts = key.split(".");
    let node = tree;
    let clash = false;
    for (const part of parts.slice(0, -1)) {
      if (typeof node[part] === "string") clash = true;
      if (clash) break;
      node = node[part] ??= {};
    }
    const leaf = parts.at(-1);
    if (clash || (node[leaf] !== undefined && typeof node[leaf] !== "string")) {
      issues.push({ where: byKey.get(key).where, message: `"${key}" is both a text and a group of texts` });
      continue;
    }
    node[leaf] = byKey.get(key).text;
  }
  const sorted = (node) =>
    typeof node === "string" ? node : Object.fromEntries(Object.keys(node).sort().map((k) => [k, sorted(node[k])]));
  const catalogue = { language_name: LANGUAGE_NAME, ...sorted(tree) };
  return { catalogue, text: `${JSON.stringify(catalogue, null, 2)}\n`, issues };
}
