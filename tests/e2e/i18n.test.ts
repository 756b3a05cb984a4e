// The page's languages in the real program: in German the main screens show
// no English text, and switching to Arabic from the settings turns the page
// right to left without a reload and makes the service requests carry the
// new locale. Pictures of the main screens in both are kept.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { BROWSE_MEMBERS, browseCards } from "../fake-service/directory.ts";
import { headerValue } from "../fake-service/index.ts";
import { chatControl } from "../fake-service/routes/chat.ts";
import { artifactsDir, endLane, needsProgram, repoRoot, startLane, startPastSetUp, waitFor, xpathText, type Lane, type Session } from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101", name: "Pat" };
const ALEX = BROWSE_MEMBERS[0];
const CONVERSATION = `${MEMBER.profileId}:${ALEX.id}`;
const LOCALES = path.join(repoRoot, "frontend/public/locales");
const catalogueOf = (tag: string) => path.join(LOCALES, tag, "translation.json");
const packed = (tag: string) => existsSync(catalogueOf(tag));
const skipWithout = (tag: string) => ({ skip: !packed(tag) && `the ${tag} catalogue is not in frontend/public/locales yet` });

// Found by what they are, not by their text, which changes with the language.
const tab = (id: string) => `//nav//a[@data-tab=${xpathText(id)}]`;
const CARD = `//li[@data-profile=${xpathText(ALEX.id)}]//a`;
const CONVERSATION_LINK = `//a[@data-conversation=${xpathText(CONVERSATION)}]`;
const SEEDED_MESSAGES = ["Hi! Are you coming tonight?", "Yes, see you at eight."];

// Texts that read the same in German and English, said out loud here so
// that nothing else slips through. ("Region" is the German for "Regional",
// and also the English of another text.)
const SAME_IN_GERMAN = new Set(["Status", "Online", "GIF", "Region"]);
// Names the screens show: the seeded members, the member's own name and address.
const NAMES = new Set([...BROWSE_MEMBERS.map((m) => m.name), MEMBER.name, MEMBER.email]);

type Catalogue = { [name: string]: string | Catalogue };
function texts(tree: Catalogue): string[] {
  return Object.values(tree).flatMap((value) => (typeof value === "string" ? [value] : texts(value)));
}

/**
 * Tells whether a text on screen is one of the en-US catalogue's texts,
 * placeholders filled in or not. Texts the other catalogue has word for word
 * ("Partner" in German) are that language's too and do not count.
 */
function englishMatcher(other: Catalogue): (text: string) => boolean {
  const catalogue = JSON.parse(readFileSync(catalogueOf("en-US"), "utf8")) as Catalogue;
  const alike = new Set(texts(other).map((t) => t.trim()));
  const exact = new Set<string>();
  const patterns: RegExp[] = [];
  for (const text of texts(catalogue).map((t) => t.trim()).filter((t) => !alike.has(t))) {
    if (!/\{\{/.test(text)) {
      exact.add(text);
      continue;
    }
    // A text that is nothing but placeholders and signs would match anything.
    if (!/\p{L}{2}/u.test(text.replace(/\{\{[^}]*\}\}/g, " "))) continue;
    const source = text.split(/\{\{[^}]*\}\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join(".+?");
    patterns.push(new RegExp(`^${source}$`, "su"));
  }
  return (text) => exact.has(text) || patterns.some((p) => p.test(text));
}

// What a member reads on the screen: its lines, and the names and hints of
// its controls, split where the page joins texts with " · ".
const SCREEN_TEXTS = `
  const out = (document.body.innerText || "").split("\\n");
  for (const e of document.querySelectorAll("button, input, textarea, select, a, [role], img[alt]")) {
    for (const name of ["aria-label", "placeholder", "title", "alt"]) {
      const value = e.getAttribute(name);
      if (value) out.push(value);
    }
  }
  return out;`;

async function screenTexts(s: Session): Promise<string[]> {
  const raw = await s.execute<string[]>(SCREEN_TEXTS);
  return [...new Set(raw.flatMap((line) => line.split(" · ")).map((t) => t.trim()))]
    .filter((t) => /\p{L}/u.test(t) && !NAMES.has(t) && !SEEDED_MESSAGES.includes(t) && !SAME_IN_GERMAN.has(t));
}

const documentLanguage = (s: Session) =>
  s.execute<[string, string, string | null]>("return [document.documentElement.lang, document.documentElement.dir, localStorage.getItem('i18nextLng')]");

describe("the page's languages in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  const shot = async (tag: string, screen: string) => {
    await session!.screenshot(path.join(artifactsDir, `i18n-${tag}-${screen}.png`));
  };

  before(async () => {
    lane = await startLane("i18n");
    lane.service.control.seed({
      profiles: {
        own: { [MEMBER.profileId]: { displayName: MEMBER.name, age: 34, setupDone: true } },
        cards: { [MEMBER.profileId]: { displayName: MEMBER.name }, ...browseCards() },
      } as never,
    });
    chatControl(lane.service.control.state, lane.service.ws, "POST chat/conversation", {
      members: [MEMBER.profileId, ALEX.id],
      messages: [
        { from: ALEX.id, text: SEEDED_MESSAGES[0], sentAt: Date.now() - 3_600_000 },
        { from: MEMBER.profileId, text: SEEDED_MESSAGES[1], sentAt: Date.now() - 3_500_000 },
      ],
    });
    session = await startPastSetUp(lane);
  });

  after(() => endLane(lane, session, "i18n"));

  // Signs in whatever the language, through the form's fields by their kind.
  async function signIn(s: Session): Promise<void> {
    if (await s.find(tab("browse"))) return;
    await s.type("//input[@type='email']", MEMBER.email);
    await s.type("//input[@type='password']", MEMBER.password);
    await s.click("//form//button[@type='submit']");
    await s.waitFor(tab("browse"));
  }

  // The main screens, one after another; `visit` runs on each once it shows.
  async function walk(s: Session, visit: (screen: string) => Promise<void>): Promise<void> {
    await s.click(tab("browse"));
    await s.waitFor(CARD);
    await visit("browse");
    await s.click(CARD);
    await s.waitFor("//dd[@data-fact='age']");
    await s.waitForText(ALEX.about);
    await visit("profile");
    // The profile opens over the grid; closing it goes back.
    await s.execute("history.back()");
    await waitFor("the profile to close", async () => ((await s.find("//*[contains(@class, 'overlay-profile')]")) ? undefined : true));
    await s.click(tab("inbox"));
    await s.waitFor(CONVERSATION_LINK);
    await visit("inbox");
    await s.click(CONVERSATION_LINK);
    await s.waitForText(SEEDED_MESSAGES[1]);
    await visit("conversation");
    await s.click(tab("settings"));
    await s.waitFor("//a[@href='/settings/regional']");
    await visit("settings");
  }

  test("in German the main screens show no English text", skipWithout("de-DE"), async () => {
    const s = session!;
    const german = JSON.parse(readFileSync(catalogueOf("de-DE"), "utf8")) as Catalogue;
    const isEnglish = englishMatcher(german);
    const english: string[] = [];
    const signInTitle = (german.auth as Catalogue).sign_in as Catalogue;

    await s.execute("localStorage.setItem('i18nextLng', 'de-DE')");
    await s.refresh();
    await waitFor("the German sign-in screen", async () => ((await s.text()).includes(String(signInTitle.submit)) ? true : undefined));
    assert.deepEqual(await documentLanguage(s), ["de-DE", "ltr", "de-DE"]);
    const visit = async (screen: string) => {
      english.push(...(await screenTexts(s)).filter(isEnglish).map((t) => `${screen}: ${JSON.stringify(t)}`));
      await shot("de-DE", screen);
    };
    await visit("sign-in");
    await signIn(s);
    await walk(s, visit);
    assert.deepEqual(english, [], "texts shown in English on the German screens");
  });

  test("switching to Arabic in the settings turns the page right to left without a reload, and requests carry the locale", skipWithout("ar-SA"), async () => {
    const s = session!;
    await signIn(s);
    await s.click(tab("settings"));
    await s.click("//a[@href='/settings/regional']");
    const select = "//select[option[@value='ar-SA']]";
    await s.waitFor(select);
    await s.execute("window.__sameDocument = true");
    // A member's choice in the list, as the list reports it.
    await s.execute(
      `const select = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;
       select.value = "ar-SA";
       select.dispatchEvent(new Event("change", { bubbles: true }));`,
      [select],
    );
    const language = await waitFor("the right-to-left page", async () => {
      const value = await documentLanguage(s);
      return value[1] === "rtl" ? value : undefined;
    });
    assert.deepEqual(language, ["ar-SA", "rtl", "ar-SA"]);
    assert.equal(await s.execute("return window.__sameDocument === true"), true, "the page was reloaded");
    await shot("ar-SA", "regional");

    // The native side learns the locale from the page; the next service request carries it.
    const request = await waitFor("a request in the new locale", async () => {
      const mark = lane.service.journal.mark();
      await s.invoke("registration_mode");
      const entry = lane.service.journal.entries({ path: "/api/v1/config", sinceSeq: mark }).at(-1);
      return entry && headerValue(entry, "accept-language") === "ar-SA" ? entry : undefined;
    });
    assert.equal(headerValue(request, "l-locale"), "ar_SA");

    await walk(s, (screen) => shot("ar-SA", screen));
    assert.equal(await s.execute("return window.__sameDocument === true"), true, "the page was reloaded");
  });
});
