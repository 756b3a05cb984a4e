import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { buildCatalogue, CATALOGUE, scanSources } from "../scripts/i18n-scan.mjs";
import { renameCatalogueKeys } from "../scripts/i18n-locales.mjs";
import { renameIn, unknownCamelCaseKeys } from "../scripts/rename-keys.mjs";

const scratch = mkdtempSync(join(tmpdir(), "tovix-texts-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

let n = 0;
function sourceFile(text: string): string {
  const file = join(scratch, `case${n++}.tsx`);
  writeFileSync(file, text);
  return file;
}

const problemsOf = (text: string) => buildCatalogue(scanSources([sourceFile(text)])).issues.map((i) => i.message);

describe("the page's texts", () => {
  it("all have a literal key and default, and the en-US catalogue holds exactly them", () => {
    const { text, issues } = buildCatalogue(scanSources());
    expect(issues.map((i) => `${i.where}: ${i.message}`)).toEqual([]);
    expect(readFileSync(CATALOGUE, "utf8"), "the catalogue is out of date: run npm run i18n:extract").toBe(text);
  });
});

describe("the text check", () => {
  it.each([
    ["a computed key", "t(`auth.${name}`, \"Hi\")", /without a literal key and default/],
    ["a missing default", "t(\"auth.title\")", /without a literal key and default/],
    ["a default in a variable", "t(\"auth.title\", title)", /without a literal key and default/],
    ["an empty default", "t(\"auth.title\", \"\")", /empty default/],
    ["a camelCase key", "t(\"auth.signIn\", \"Sign In\")", /not a dotted lower snake_case key/],
    ["a record without a literal default", "const r = { key: \"auth.title\", text: `Hi ${name}` };", /no literal default/],
    ["a record with a computed key", "const r = { key: `auth.${p}`, text: \"Hi\" };", /record without a literal key/],
    ["a key that is also a group", "t(\"auth.title\", \"A\"); t(\"auth.title.long\", \"B\");", /both a text and a group/],
    ["two defaults for one key", "t(\"auth.title\", \"A\"); t(\"auth.title\", \"B\");", /two defaults/],
  ])("refuses %s", (_, code, message) => {
    expect(problemsOf(code)).toEqual([expect.stringMatching(message)]);
  });

  it("takes records, their translation, plurals and the sexualHealth group", () => {
    const scan = scanSources([sourceFile(`
      const ROWS = [{ key: "backup.rows", label: "Rows" }, { key: "", text: "shown as it is" }];
      const a = t(ROWS[0].key, ROWS[0].label);
      const b = i18next.t("backup.messages", "{{count}} messages", { count, defaultValue_one: "One message" });
      const c = t("sexualHealth.title", "Sexual Health");
    `)]);
    const { catalogue, issues } = buildCatalogue(scan);
    expect(issues).toEqual([]);
    expect(catalogue).toEqual({
      language_name: "English (United States)",
      backup: { messages_one: "One message", messages_other: "{{count}} messages", rows: "Rows" },
      sexualHealth: { title: "Sexual Health" },
    });
  });
});

describe("the key rename", () => {
  const before = [
    `const S = [{ path: "data", key: "settings.data", title: "Data" }];`,
    `t("auth.signIn.title", "Sign In"); t("settings.data", "Data");`,
    `const PAIR = ["outdatedClient.title", "Update"];`,
    `readKey("tovix.network.lastServerContactAt"); const area = "settings.data";`,
  ].join("\n");

  it("renames keys where they stand, leaves other texts, and finds nothing more on a second run", () => {
    const first = renameIn("a.tsx", before);
    expect(first.text).toBe([
      `const S = [{ path: "data", key: "settings.data.title", title: "Data" }];`,
      `t("auth.sign_in.title", "Sign In"); t("settings.data.title", "Data");`,
      `const PAIR = ["outdated_client.title", "Update"];`,
      `readKey("tovix.network.lastServerContactAt"); const area = "settings.data";`,
    ].join("\n"));
    expect(renameIn("a.tsx", first.text).edits).toEqual([]);
  });

  it("names the camelCase keys it has no new name for", () => {
    const file = sourceFile("t(\"auth.brandNew\", \"New\"); t(`settings.newGroup.${x}`, \"X\"); t(\"sexualHealth.ok\", \"Ok\");");
    expect(unknownCamelCaseKeys([file])).toEqual([
      expect.stringMatching(/"auth\.brandNew"$/),
      expect.stringMatching(/`settings\.newGroup\.\$\{\}`$/),
    ]);
  });

  it("renames the keys in a locale's catalogue too, plural forms with their base, in the file's order", () => {
    const renames = new Map([["chat.emptyList", "chat.empty_list"], ["chat.unreadCount", "chat.unread"], ["settings.data", "settings.data.title"], ["chat.type", "chat.kind"], ["auth.old", "auth.taken"]]);
    const tree = {
      language_name: "العربية (السعودية)",
      auth: { old: "قديم", taken: "مأخوذ" },
      chat: {
        emptyList: "لا رسائل بعد",
        type_other: "أخرى",
        unreadCount_zero: "0", unreadCount_one: "1", unreadCount_two: "2", unreadCount_few: "3", unreadCount_many: "11", unreadCount_other: "100",
      },
      settings: { data: "البيانات", data_usage: "الاستخدام" },
    };
    const { tree: out, renamed, taken } = renameCatalogueKeys(tree, renames);
    expect(JSON.stringify(out)).toBe(JSON.stringify({
      language_name: "العربية (السعودية)",
      auth: { old: "قديم", taken: "مأخوذ" },
      chat: {
        empty_list: "لا رسائل بعد",
        type_other: "أخرى",
        unread_zero: "0", unread_one: "1", unread_two: "2", unread_few: "3", unread_many: "11", unread_other: "100",
      },
      settings: { data: { title: "البيانات" }, data_usage: "الاستخدام" },
    }));
    expect(renamed).toHaveLength(8);
    expect(taken).toEqual(["auth.old -> auth.taken"]);
    expect(renameCatalogueKeys(out, renames).renamed).toEqual([]);
  });
});
