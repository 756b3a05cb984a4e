// Outside services and calls in the real program against the fake service:
// a translation key entered in settings lands in the kernel key store (and
// nowhere in the page's storage or files), a message translated on demand
// and one translated automatically once the chat's switch is on, a call that
// reaches this platform's unsupported path, outside addresses handed to the
// desktop's browser, and the revision the program and its page share.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { chatControl } from "../fake-service/routes/chat.ts";
import { GIF_API_KEY } from "../fake-service/routes/gifs.ts";
import { call } from "../fake-service/test-client.ts";
import {
  MAIN_NAV, artifactsDir, button, field, link, needsProgram, startLane, startPastSetUp, stopLane, waitFor, xpathText, type Lane, type Session, signedInSession, endLane,
} from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const ALEX = "9007199254740993101";
const CONVERSATION = `${MEMBER.profileId}:${ALEX}`;
const KEY = "e2e-google-key-7f3a";
const translationOf = (text: string) => `//span[contains(@class,'message-translation')][normalize-space(.)=${xpathText(text)}]`;

// The desktop's default handler for web and mail addresses, in the lane's
// home: a program that only notes each address it is given, one a line.
function recordOpenedAddresses(home: string): () => string[] {
  const record = path.join(home, "opened-addresses.txt");
  const handler = path.join(home, "record-address.sh");
  writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(handler, 0o755);
  const schemes = ["http", "https", "mailto"];
  mkdirSync(path.join(home, "data", "applications"), { recursive: true });
  writeFileSync(path.join(home, "data", "applications", "tovix-e2e-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${handler} %u\nMimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join("")}\n`);
  mkdirSync(path.join(home, "config"), { recursive: true });
  writeFileSync(path.join(home, "config", "mimeapps.list"),
    `[Default Applications]\n${schemes.map((s) => `x-scheme-handler/${s}=tovix-e2e-browser.desktop\n`).join("")}`);
  return () => (existsSync(record) ? readFileSync(record, "utf8").split("\n").filter(Boolean) : []);
}

// Every file under a folder whose bytes contain the text.
function filesHolding(folder: string, text: string): string[] {
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const full = path.join(dir, name);
      const info = statSync(full, { throwIfNoEntry: false });
      if (info?.isDirectory()) walk(full);
      else if (info?.isFile() && readFileSync(full).includes(text)) found.push(full);
    }
  };
  walk(folder);
  return found;
}

describe("outside services and calls in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  let openedAddresses: () => string[];
  const control = (action: string, body: Record<string, unknown> = {}) =>
    chatControl(lane.service.control.state, lane.service.ws, action, body) as Record<string, unknown>;
  const journal = (method: string, pathPrefix: string, since: number) =>
    lane.service.journal.entries({ sinceSeq: since, method }).filter((e) => e.path.startsWith(pathPrefix));

  before(async () => {
    lane = await startLane("outside");
    openedAddresses = recordOpenedAddresses(lane.home.root);
    lane.service.control.seed({
      profiles: { own: { [MEMBER.profileId]: { displayName: "Pat", age: 30, setupDone: true } }, cards: { [MEMBER.profileId]: { displayName: "Pat" }, [ALEX]: { displayName: "Alex" } } },
    });
    control("POST chat/conversation", {
      members: [MEMBER.profileId, ALEX],
      messages: [{ from: ALEX, text: "Hallo, wie geht es dir?", sentAt: Date.now() - 3_600_000 }],
    });
    session = await signedInSession(lane, MEMBER);
  });

  after(() => endLane(lane, session, "outside"));

  test("a translation key is tested, kept in the key store and nowhere in the page's storage or files", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click(link("Translation"));
    const mark = lane.service.journal.mark();
    await s.type(field("Google Cloud API key"), KEY);
    await s.click(button("Save"));
    await s.waitForText("API key saved.");
    await s.waitForText("Active");
    const [test] = journal("POST", "/_outside/translate/language/translate/v2", mark);
    assert.ok(test, "the key was not tested at the translation service");
    assert.equal(new URLSearchParams(test.query).get("key"), KEY);

    const stored = await s.invoke<{ apiKey: string }>("provider_key_get", { name: "qv-google-translate-api-key" });
    assert.deepEqual(stored.value, { apiKey: KEY });
    const storage = await s.execute<string>("return JSON.stringify({ local: { ...localStorage }, session: { ...sessionStorage } })");
    assert.ok(!storage.includes(KEY), "the key is in page storage");
    assert.deepEqual(filesHolding(lane.home.root, KEY), []);
    await s.screenshot(path.join(artifactsDir, "outside-translation-settings.png"));
  });

  test("a message is translated on demand, and new ones automatically once the chat's switch is on", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await s.click(button("Translate"));
    await s.waitFor(translationOf("Hello, how are you?"));

    const mark = lane.service.journal.mark();
    await s.click(button("Auto-translate: Off"));
    await s.waitForText("Auto-translate turned on for this chat.");
    await waitFor("the switch at the service", async () =>
      journal("PATCH", "/api/v1/conversations/", mark).find((e) =>
        decodeURIComponent(e.path).endsWith(CONVERSATION) && JSON.parse(e.body.toString()).autoTranslate === true));
    control("POST chat/deliver", { from: ALEX, to: MEMBER.profileId, text: "Hast du heute Abend Zeit?" });
    await s.waitFor(translationOf("Are you free tonight?"));
    const [auto] = journal("POST", "/_outside/translate/language/translate/v2", mark);
    assert.deepEqual(JSON.parse(auto.body.toString()).q, ["Hast du heute Abend Zeit?"]);
    await s.screenshot(path.join(artifactsDir, "outside-translated.png"));
  });

  test("a GIF picked from the trending list is sent and shown through the media proxy", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(button("GIF"));
    await s.waitFor("//div[@role='dialog'][@aria-label='GIFs & Stickers']");
    const [trending] = await waitFor("the trending list", async () => {
      const found = journal("GET", "/_outside/gifs/v1/gifs/trending", mark);
      return found.length ? found : undefined;
    });
    assert.equal(trending.query, `limit=50&rating=r&api_key=${GIF_API_KEY}`);
    await s.click("//button[@aria-label='GIF gif-party']");
    await s.click("//div[@role='dialog']//button[normalize-space(.)='Send']");
    const frame = await waitFor("the GIF message at the service", async () => lane.service.ws.connections()
      .filter((c) => c.profileId === MEMBER.profileId)
      .flatMap((c) => c.frames.map((f) => JSON.parse(f.data.toString("utf8")) as { type: string; data: { type?: string; body?: Record<string, unknown> } }))
      .find((f) => f.type === "message.send" && f.data.type === "Giphy"));
    assert.equal(frame.data.body?.id, "gif-party");
    assert.equal(frame.data.body?.imageHash, "");
    const gif = "//img[@class='message-gif']";
    await s.waitFor(gif);
    const shown = await waitFor("the GIF drawn", async () => {
      const info = await s.execute<{ src: string; width: number }>(
        "const img = document.querySelector('img.message-gif'); return { src: img.getAttribute('src'), width: img.naturalWidth };");
      return info.width > 0 ? info : undefined;
    });
    assert.match(shown.src, /^qvmedia:\/\/localhost\/i/);
    await waitFor("the picture fetched by the program", async () => journal("GET", "/_outside/gif-media/gif-party/", mark)[0]);
    await s.screenshot(path.join(artifactsDir, "outside-gif.png"));
  });

  test("calls: the menu entry is disabled on this platform, and an accepted call ends on the unsupported path", async () => {
    const s = session!;
    await s.waitFor(`//button[@disabled][contains(normalize-space(.), 'Start video call')][contains(., 'Platform unsupported')]`);
    const mark = lane.service.journal.mark();
    const { accessToken } = lane.service.session(ALEX);
    const started = await call(`${lane.service.origin}/api/v1/calls`, {
      caFile: lane.service.caFile, method: "POST", body: JSON.stringify({ profileId: MEMBER.profileId }),
      headers: { authorization: `Bearer ${accessToken}`, "content-type": "application/json" },
    });
    const { channelId } = JSON.parse(started.body!.toString()) as { channelId: string };
    await s.waitForText("Incoming video call");
    await s.waitFor(`//div[@role='dialog'][.//h2[normalize-space(.)='Alex']]`);
    await s.click(button("Accept"));
    await s.waitForText("Video calls aren't supported on this device");
    await waitFor("the participation left", async () => journal("DELETE", `/api/v1/calls/${channelId}/participation`, mark)[0]);
    assert.equal(journal("PUT", `/api/v1/calls/${channelId}/participation`, mark).length, 1);
    await waitFor("the overlay closed", async () => ((await s.find("//div[@role='dialog']")) === undefined ? true : undefined));
    // The overlay's history entry went with it, and the chat is where it was.
    assert.equal(await s.execute<boolean>("return history.state?.qvCallOverlay === true"), false);
    assert.equal(decodeURIComponent(await s.execute<string>("return location.pathname")), `/chat/${CONVERSATION}`);
  });

  test("songs picked in the profile editor reach the service, after one token exchange and one search", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click(link("Edit Profile"));
    const mark = lane.service.journal.mark();
    await s.type("//input[@aria-label='Search songs']", "dancing");
    // The editor's sections above still fill in while the results show.
    const add = async (name: string) => s.click(button(`Add ${name}`).replace("normalize-space(.)", "@aria-label"),
      { until: `//ul[@aria-label='Favorite songs']/li[starts-with(normalize-space(.), ${xpathText(name)})]` });
    await add("Dancing Queen");
    await waitFor("the first song saved", async () => journal("PUT", "/api/v1/me/songs", mark)[0]);
    await add("Dancing On My Own");
    const saved = await waitFor("both songs saved", async () => journal("PUT", "/api/v1/me/songs", mark)
      .map((e) => JSON.parse(e.body.toString()) as { songIds: string[] }).find((b) => b.songIds.length === 2));
    assert.deepEqual(saved.songIds, ["trk-dancing-queen", "trk-dancing-on-my-own"]);
    assert.equal(journal("POST", "/_outside/music-accounts/api/token", mark).length, 1);
    assert.equal(journal("GET", "/_outside/music/v1/search", mark).length, 1);
    await s.waitForText("Add songs (2/5)");
    await s.screenshot(path.join(artifactsDir, "outside-music.png"));
  });

  test("an outside link and window.open go to the desktop's browser, and the window stays on the program's page", async () => {
    const s = session!;
    const page = await s.url();
    assert.ok(page.startsWith("tovix://localhost/"), page);
    // A page that answers (the service's origin is another web origin than the program's).
    const linked = `${lane.service.origin}/_outside/article?id=7`;
    const windowed = "https://other.example/window";
    // A plain link in the page, clicked as a user clicks one.
    await s.execute(
      "const a = document.createElement('a'); a.id = 'e2e-outside'; a.href = arguments[0]; a.textContent = 'An outside page';" +
        "a.style.cssText = 'position:fixed;top:60px;left:60px;z-index:2147483647;padding:12px;background:#fff;color:#00f';" +
        "document.body.appendChild(a);",
      [linked]);
    await s.click("//a[@id='e2e-outside']");
    await waitFor("the link at the desktop's browser", async () => (openedAddresses().includes(linked) ? true : undefined));
    await s.screenshot(path.join(artifactsDir, "outside-link-clicked.png"));
    assert.equal(await s.url(), page);
    assert.ok(await s.find("//a[@id='e2e-outside']"), "the page was replaced");

    // A window opened from a click, as pages open them (without one the
    // engine blocks the window before the program sees it).
    await s.execute(
      "const b = document.createElement('button'); b.id = 'e2e-window'; b.textContent = 'A window';" +
        "b.style.cssText = 'position:fixed;top:120px;left:60px;z-index:2147483647;padding:12px';" +
        "b.onclick = () => { window.e2eWindow = window.open(arguments[0]) };" +
        "document.body.appendChild(b);",
      [windowed]);
    await s.click("//button[@id='e2e-window']");
    await waitFor("the window's address at the desktop's browser", async () => (openedAddresses().includes(windowed) ? true : undefined));
    assert.equal(await s.url(), page);
    // The bridge still answers the page.
    const { value: commit } = await s.invoke<string>("app_commit_hash");
    assert.match(commit ?? "", /^[0-9a-f]{7}$/);
    assert.equal(await s.execute("return window.e2eWindow"), null);
    assert.deepEqual(openedAddresses(), [linked, windowed]);
    await s.execute("document.getElementById('e2e-outside').remove(); document.getElementById('e2e-window').remove()");
  });

  test("the program answers the same revision its page was built with", async () => {
    const s = session!;
    const { value: commit } = await s.invoke<string>("app_commit_hash");
    assert.match(commit ?? "", /^[0-9a-f]{7}$/);
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    // The settings name the program's revision (once it answered), then the one built into the page.
    const both = new RegExp(`App \\S+ \\(${commit}\\) · Frontend \\S+ \\(${commit}\\)`);
    const seen = await waitFor("both revisions in the settings", async () => {
      const text = await s.text();
      return text.includes("App …") ? undefined : text;
    });
    assert.match(seen, both);
  });
});
