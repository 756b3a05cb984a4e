#!/usr/bin/env node
// Renames translation keys in the page's sources to their lower snake_case
// names, and the same keys in every locale's catalogue, so no translation is
// lost. Safe to run again: a renamed key is no longer found. It stops with a
// list when a camelCase key that the table does not know is left, so that the
// table grows with the code.
//   node scripts/rename-keys.mjs          rename in place
//   node scripts/rename-keys.mjs --dry    only list what would change
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";
import { catalogueFile, localeTags, renameCatalogueKeys } from "./i18n-locales.mjs";
import { FRONTEND, isCamelCaseKey, pageSources, parse, scanSources, typeScriptFiles } from "./i18n-scan.mjs";

/** Old key → new key. */
export const RENAMES = new Map([
  ["auth.forgotPassword", "auth.forgot_password"],
  ["auth.hidePassword", "auth.hide_password"],
  ["auth.providerSignUp.title", "auth.provider_sign_up.title"],
  ["auth.sessionExpired.body", "auth.session_expired.body"],
  ["auth.sessionExpired.signInAgain", "auth.session_expired.sign_in_again"],
  ["auth.sessionExpired.title", "auth.session_expired.title"],
  ["auth.showPassword", "auth.show_password"],
  ["auth.signIn.add_subtitle", "auth.sign_in.add_subtitle"],
  ["auth.signIn.add_title", "auth.sign_in.add_title"],
  ["auth.signIn.busy", "auth.sign_in.busy"],
  ["auth.signIn.submit", "auth.sign_in.submit"],
  ["auth.signIn.subtitle", "auth.sign_in.subtitle"],
  ["auth.signIn.title", "auth.sign_in.title"],
  ["auth.signUp.birthday", "auth.sign_up.birthday"],
  ["auth.signUp.birthday_invalid", "auth.sign_up.birthday_invalid"],
  ["auth.signUp.closed_body", "auth.sign_up.closed_body"],
  ["auth.signUp.closed_title", "auth.sign_up.closed_title"],
  ["auth.signUp.create", "auth.sign_up.create"],
  ["auth.signUp.creating", "auth.sign_up.creating"],
  ["auth.signUp.details_subtitle", "auth.sign_up.details_subtitle"],
  ["auth.signUp.details_title", "auth.sign_up.details_title"],
  ["auth.signUp.invite_optional", "auth.sign_up.invite_optional"],
  ["auth.signUp.invite_required", "auth.sign_up.invite_required"],
  ["auth.signUp.link", "auth.sign_up.link"],
  ["auth.signUp.title", "auth.sign_up.title"],
  ["chat.noMessages", "chat.no_messages"],
  ["legal.acceptFailed", "legal.accept_failed"],
  ["maintenance.anyMoment", "maintenance.any_moment"],
  ["maintenance.continueOffline", "maintenance.continue_offline"],
  ["maintenance.expectedBack", "maintenance.expected_back"],
  ["maintenance.fromTeam", "maintenance.from_team"],
  ["maintenance.tryAgain", "maintenance.try_again"],
  ["nav.rightNow", "nav.right_now"],
  ["notFound.body", "not_found.body"],
  ["notFound.goBrowse", "not_found.go_browse"],
  ["notFound.title", "not_found.title"],
  ["offline.lastUpdated", "offline.last_updated"],
  ["offline.savedData", "offline.saved_data"],
  ["onboarding.changeLater", "onboarding.change_later"],
  ["onboarding.theme.amoledBody", "onboarding.theme.amoled_body"],
  ["onboarding.theme.darkBody", "onboarding.theme.dark_body"],
  ["onboarding.theme.lightBody", "onboarding.theme.light_body"],
  ["onboarding.theme.systemBody", "onboarding.theme.system_body"],
  ["outdatedClient.appVersion", "outdated_client.app_version"],
  ["outdatedClient.body", "outdated_client.body"],
  ["outdatedClient.check", "outdated_client.check"],
  ["outdatedClient.checkFailed", "outdated_client.check_failed"],
  ["outdatedClient.notNow", "outdated_client.not_now"],
  ["outdatedClient.serverSays", "outdated_client.server_says"],
  ["outdatedClient.title", "outdated_client.title"],
  ["profileSetup.about", "profile_setup.about"],
  ["profileSetup.back", "profile_setup.back"],
  ["profileSetup.details", "profile_setup.details"],
  ["profileSetup.done", "profile_setup.done"],
  ["profileSetup.later", "profile_setup.later"],
  ["profileSetup.next", "profile_setup.next"],
  ["profileSetup.photo", "profile_setup.photo"],
  ["profileSetup.start", "profile_setup.start"],
  ["rightNow.empty", "right_now.empty"],
  ["settings.comingSoon", "settings.coming_soon"],
  ["settings.data.resetAll", "settings.data.reset_all"],
  ["settings.data.resetDone", "settings.data.reset_done"],
  ["settings.developerTitle", "settings.developer_title"],
  ["settings.look.accentColor", "settings.look.accent_color"],
  ["settings.look.accentContrast", "settings.look.accent_contrast"],
  ["settings.look.gridColumns", "settings.look.grid_columns"],
  ["settings.look.revealEnabled", "settings.look.reveal_enabled"],
  ["settings.look.revealStrength", "settings.look.reveal_strength"],
  ["settings.look.viewsColumns", "settings.look.views_columns"],
  ["settings.optionalFeatures", "settings.optional_features"],
  ["settings.profileEditor", "settings.profile_editor"],
  ["settings.reportIssue", "settings.report_issue"],
  ["settings.sexualHealth", "settings.sexual_health"],
  ["settings.sharedAlbums", "settings.shared_albums"],
  ["warnings.ackFailed", "warnings.ack_failed"],
  // Keys that were both a text and the group of other texts.
  ["account_status.appeal", "account_status.appeal.action"],
  ["settings.accounts", "settings.accounts.title"],
  ["settings.data", "settings.data.title"],
  ["settings.regional", "settings.regional.title"],
]);

function sourcesToRename() {
  return typeScriptFiles([join(FRONTEND, "src"), join(FRONTEND, "tests")], ["node_modules", "fixtures"]);
}

/** A place where a literal is a translation key: t()'s first argument, a record's key, a titleKey attribute. */
function isKeyPosition(node) {
  const parent = node.parent;
  if (ts.isCallExpression(parent) && parent.arguments[0] === node) {
    const callee = parent.expression;
    return (ts.isIdentifier(callee) && callee.text === "t") || (ts.isPropertyAccessExpression(callee) && callee.name.text === "t");
  }
  if (ts.isPropertyAssignment(parent) && parent.initializer === node) return ts.isIdentifier(parent.name) && parent.name.text === "key";
  if (ts.isJsxAttribute(parent)) return parent.name.getText() === "titleKey";
  return false;
}

/** The file's text with its keys renamed, and the renames made. */
export function renameIn(file, text) {
  const source = parse(file, text);
  const edits = [];
  const visit = (node) => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) {
      const renamed = RENAMES.get(node.text);
      // A camelCase key is renamed wherever it stands (tables of texts too);
      // a plain dotted text only where it is used as a key.
      if (renamed && (isCamelCaseKey(node.text) || isKeyPosition(node))) {
        edits.push({ start: node.getStart() + 1, end: node.getEnd() - 1, from: node.text, to: renamed });
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  let out = text;
  for (const edit of edits.sort((a, b) => b.start - a.start)) out = out.slice(0, edit.start) + edit.to + out.slice(edit.end);
  return { text: out, edits };
}

/** camelCase keys left in the page: in t() calls and records, and in the fixed part of computed keys. */
export function unknownCamelCaseKeys(files = pageSources()) {
  const left = scanSources(files).entries.filter((e) => isCamelCaseKey(e.key)).map((e) => `${e.where}: "${e.key}"`);
  for (const file of files) {
    const source = parse(file);
    const visit = (node) => {
      if (ts.isTemplateExpression(node) && isKeyPosition(node)) {
        const fixed = [node.head.text, ...node.templateSpans.map((s) => s.literal.text)].join("${}");
        if (/(^|\.)[a-z]+[A-Z]/.test(fixed.replace(/^sexualHealth\./, ""))) {
          left.push(`${relative(FRONTEND, file)}:${source.getLineAndCharacterOfPosition(node.getStart()).line + 1}: \`${fixed}\``);
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return left;
}

function main() {
  const dry = process.argv.includes("--dry");
  let changed = 0;
  for (const file of sourcesToRename()) {
    const before = readFileSync(file, "utf8");
    const { text, edits } = renameIn(file, before);
    if (!edits.length) continue;
    changed++;
    for (const e of edits.reverse()) console.log(`${relative(FRONTEND, file)}: ${e.from} -> ${e.to}`);
    if (!dry) {
      writeFileSync(`${file}.tmp`, text);
      renameSync(`${file}.tmp`, file);
    }
  }
  for (const tag of localeTags()) {
    const file = catalogueFile(tag);
    const { tree, renamed, taken } = renameCatalogueKeys(JSON.parse(readFileSync(file, "utf8")), RENAMES);
    for (const line of taken) console.error(`${relative(FRONTEND, file)}: ${line} not renamed, the new key is already there`);
    if (!renamed.length) continue;
    changed++;
    for (const line of renamed) console.log(`${relative(FRONTEND, file)}: ${line}`);
    if (!dry) {
      writeFileSync(`${file}.tmp`, `${JSON.stringify(tree, null, 2)}\n`);
      renameSync(`${file}.tmp`, file);
    }
  }
  console.log(changed ? `${dry ? "would change" : "changed"} ${changed} file(s)` : "no key to rename");
  if (dry) return;
  const left = unknownCamelCaseKeys();
  if (left.length) {
    for (const line of left) console.error(line);
    console.error(`${left.length} camelCase key(s) have no new name: add them to RENAMES in scripts/rename-keys.mjs.`);
    process.exit(1);
  }
}

if (import.meta.url === `file://${process.argv[1]}`) main();
