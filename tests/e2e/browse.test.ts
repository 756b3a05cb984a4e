// Browsing in the real program against the fake service: the place search
// and pick that reload the grid, the cards' distances and marks, the map
// with its one-time introduction, the regions that limit distances, the
// "Offline profiles" choice, a profile with its view and actions,
// "Message" into the conversation, the interest lists with a tap pushed
// live and the kind of each tap, hiding and blocking, the safety warning,
// and the grid and profile copies after a restart with the service down.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { BROWSE_MEMBERS, browseCards } from "../fake-service/directory.ts";
import { chatControl } from "../fake-service/routes/chat.ts";
import { recordTap } from "../fake-service/routes/member.ts";
import { profiles } from "../fake-service/routes/profiles.ts";
import {
  MAIN_NAV, artifactsDir, button, field, link, needsProgram, restartProgram, startLane, startPastSetUp, stopLane, waitFor, withoutSwitches, xpathText, type Lane, type Session,
} from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const [ALEX, BLAKE, CASEY] = BROWSE_MEMBERS.map((m) => m.id);
const GRAY = BROWSE_MEMBERS.find((m) => m.name === "Gray")!.id;
const HARPER = BROWSE_MEMBERS.find((m) => m.name === "Harper")!.id;
const [DEVON, EMERY, FINLEY] = ["Devon", "Emery", "Finley"].map((name) => BROWSE_MEMBERS.find((m) => m.name === name)!.id);
const HOUR_MS = 3_600_000;
const card = (id: string) => `//li[@data-profile=${xpathText(id)}]//a`;
const BROWSE_MAP = "//div[@role='region'][@aria-label='Profiles on the map'][@data-ready='true']";
const MAP_INTRO = "//section[@role='dialog'][@aria-label='The map']";
const profilePin = (id: string) => `//div[@data-pin=${xpathText(`profile-${id}`)}]`;
const LOCATION_CHIP = "//button[@aria-label='Location']";
const PLACE_SEARCH = field("Search for a place");

describe("browsing in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  const journal = () => lane.service.journal;
  const bodyOf = (entry: { body: Buffer }) => (entry.body.length ? JSON.parse(entry.body.toString("utf8")) : undefined);
  const gridNames = (s: Session) => s.execute<string[]>("return [...document.querySelectorAll('.browse-card a')].map((e) => e.getAttribute('aria-label'))");
  // What each card shows, by profile id: its distance, whether it is marked
  // popular, and the last chat the chat mark names.
  const cardMarks = (s: Session) => s.execute<Record<string, { distance: string | null; popular: string | null; lastChat: string | null }>>(`
    return Object.fromEntries([...document.querySelectorAll('.browse-card')].map((c) => [c.dataset.profile, {
      distance: c.querySelector('.browse-distance')?.innerText ?? null,
      popular: c.querySelector('[data-mark=popular]')?.innerText ?? null,
      lastChat: c.querySelector('[data-mark=last-chat]')?.getAttribute('aria-label') ?? null,
    }]));`);

  async function signIn(s: Session): Promise<void> {
    await s.type(field("Email"), MEMBER.email);
    await s.type(field("Password"), MEMBER.password);
    await s.click(button("Sign In"));
    await s.waitFor(MAIN_NAV);
  }

  // Ends the program and starts it again; the member stays signed in.
  async function restart(): Promise<Session> {
    session = await restartProgram(lane, session);
    return session;
  }

  const ownProfile = () => profiles(lane.service.control.state.data).own[MEMBER.profileId];

  async function openBrowse(s: Session): Promise<void> {
    await s.click(`${MAIN_NAV}//*[@aria-label='Browse']`);
    await s.waitFor(card(ALEX));
  }

  // Searches a place in the location sheet and picks the result named `result`.
  async function pickPlace(s: Session, query: string, result: string): Promise<void> {
    await s.click(LOCATION_CHIP);
    await s.type(PLACE_SEARCH, query);
    await s.click(button(result));
  }

  before(async () => {
    lane = await startLane("browse");
    const cards = browseCards();
    // Alex is roughly placed and stands on the map (near the Brandenburg Gate), Blake is
    // popular, and the member chatted with Casey three hours ago.
    Object.assign(cards[ALEX], { distanceApproximate: true, mapPosition: { lat: 52.5163, lon: 13.3777 } });
    Object.assign(cards[BLAKE], { isPopular: true });
    Object.assign(cards[CASEY], { lastChatAt: Date.now() - 3 * HOUR_MS - 60_000 });
    lane.service.control.seed({
      profiles: {
        own: { [MEMBER.profileId]: { displayName: "Pat", age: 34, setupDone: true } },
        cards: { [MEMBER.profileId]: { displayName: "Pat" }, ...cards },
      } as never,
    });
    const data = lane.service.control.state.data;
    recordTap(data, BLAKE, MEMBER.profileId, 2, Date.now() - HOUR_MS);
    recordTap(data, DEVON, MEMBER.profileId, 0, Date.now() - 2 * HOUR_MS);
    recordTap(data, EMERY, MEMBER.profileId, 1, Date.now() - 3 * HOUR_MS);
    // A kind this program does not know.
    recordTap(data, FINLEY, MEMBER.profileId, 7, Date.now() - 4 * HOUR_MS);
    session = await startPastSetUp(lane);
    await signIn(session);
  });

  after(async () => {
    await session?.screenshot(path.join(artifactsDir, "browse-last.png")).catch(() => undefined);
    await stopLane(lane, session);
  });

  test("a place search sends one request after typing, and the pick reloads the grid with a 12-character geohash", async () => {
    const s = session!;
    await openBrowse(s);
    assert.ok((await gridNames(s)).includes("Alex"));
    // The cards' pictures come through the media proxy and are drawn.
    const drawn = await waitFor("the grid's pictures", async () => {
      const count = await s.execute<number>(
        "return [...document.querySelectorAll('.browse-card img')].filter((i) => i.src.startsWith('qvmedia://') && i.complete && i.naturalWidth > 0).length");
      return count >= 5 ? count : undefined;
    });
    assert.ok(drawn >= 5, `pictures drawn: ${drawn}`);
    const mark = journal().mark();
    await pickPlace(s, "Berlin", "Berlin, Germany");
    const searches = journal().entries({ sinceSeq: mark, method: "GET", path: "/_outside/geocoding/search" });
    assert.equal(searches.length, 1, `searches: ${searches.map((e) => e.query)}`);
    assert.match(searches[0].query, /^format=json&addressdetails=1&limit=6&q=Berlin$/);
    const nearby = await waitFor("the grid reloaded for the place", async () =>
      journal().entries({ sinceSeq: mark, method: "GET", path: "/api/v1/profiles/nearby" }).find((e) => /(^|&)geohash=/.test(e.query)));
    const geohash = new URLSearchParams(nearby.query).get("geohash") ?? "";
    assert.match(geohash, /^u33[0-9b-hjkmnp-z]{9}$/);
    assert.equal(new URLSearchParams(nearby.query).get("manual"), "true");
    await s.waitFor(`${LOCATION_CHIP}[contains(., 'Berlin')]`);
    await s.waitFor(card(ALEX));
    await s.screenshot(path.join(artifactsDir, "browse-berlin.png"));
  });

  test("a card shows a rough distance as rough, the popular and the last-chat marks; other distances stay exact", async () => {
    const s = session!;
    await openBrowse(s);
    const marks = await waitFor("the cards' marks", async () => {
      const shown = await cardMarks(s);
      return shown[ALEX] && shown[BLAKE] && shown[CASEY] && shown[DEVON] ? shown : undefined;
    });
    assert.deepEqual(marks[ALEX], { distance: "about 420 m", popular: null, lastChat: null });
    assert.deepEqual(marks[BLAKE], { distance: "800 m", popular: "Popular", lastChat: null });
    assert.deepEqual(marks[CASEY], { distance: "1.3 km", popular: null, lastChat: "Last chat: 3 hrs ago" });
    assert.deepEqual(marks[DEVON], { distance: "2.1 km", popular: null, lastChat: null });
    await s.screenshot(path.join(artifactsDir, "browse-marks.png"));
  });

  test("the map stands cards with a position there and introduces itself on the first visit only, also after a restart", async () => {
    let s = session!;
    await openBrowse(s);
    const mark = journal().mark();
    await s.click(button("Map"));
    await s.waitFor(MAP_INTRO);
    await s.waitFor(BROWSE_MAP, 30_000);
    await s.waitFor(profilePin(ALEX));
    assert.equal(await s.find(profilePin(BLAKE)), undefined, "a card without a map position stays off the map");
    await s.waitForText("Members who choose to appear on the map are shown at a blurred position.");
    await s.screenshot(path.join(artifactsDir, "browse-map-intro.png"));

    await s.click(`${MAP_INTRO}${button("Not now")}`);
    const patch = await waitFor("the introduction recorded", async () =>
      journal().entries({ sinceSeq: mark, method: "PATCH", path: "/api/v1/me/settings" }).find((e) => bodyOf(e)?.map !== undefined));
    assert.deepEqual(bodyOf(patch), { map: { onboarded: true } });
    await waitFor("the introduction to close", async () => ((await s.find(MAP_INTRO)) ? undefined : true));

    await s.click(button("Grid"), { until: card(ALEX) });
    await s.click(button("Map"), { until: BROWSE_MAP });
    assert.equal(await s.find(MAP_INTRO), undefined, "the introduction shows once");

    const restarted = journal().mark();
    s = await restart();
    await s.click(`${MAIN_NAV}//*[@aria-label='Browse']`);
    await s.waitFor(BROWSE_MAP, 30_000);
    await waitFor("the settings read again", async () => journal().entries({ sinceSeq: restarted, method: "GET", path: "/api/v1/me/settings" })[0]);
    await s.waitFor(profilePin(ALEX));
    assert.equal(await s.find(MAP_INTRO), undefined, "the introduction stays away after a restart");
    await s.screenshot(path.join(artifactsDir, "browse-map-again.png"));
    await s.click(button("Grid"), { until: card(ALEX) });
  });

  test("the \"Offline profiles\" choice asks browse for profiles seen within its hours, and the grid follows it", async () => {
    const s = session!;
    const choose = async (value: string) => {
      await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
      await s.click(link("Behavior"));
      await s.click(`//select[@aria-label='Offline profiles']/option[@value=${xpathText(value)}]`);
      await openBrowse(s);
    };
    const nearbyQueries = (since: number) =>
      journal().entries({ sinceSeq: since, method: "GET", path: "/api/v1/profiles/nearby" }).map((e) => new URLSearchParams(e.query));

    let mark = journal().mark();
    await choose("2");
    const asked = await waitFor("the grid asked for two hours", async () => nearbyQueries(mark).find((q) => q.get("seenWithinHours") === "2"));
    assert.ok(asked);
    // Blake was last seen three hours ago; Alex is online.
    await waitFor("Blake to leave the grid", async () => {
      const names = await gridNames(s);
      return names.includes("Alex") && !names.includes("Blake") ? true : undefined;
    });
    await s.screenshot(path.join(artifactsDir, "browse-offline-2h.png"));

    mark = journal().mark();
    await choose("default");
    await waitFor("Blake back in the grid", async () => ((await gridNames(s)).includes("Blake") ? true : undefined));
    const queries = nearbyQueries(mark);
    assert.ok(queries.length > 0 && queries.every((q) => !q.has("seenWithinHours")), `queries: ${queries.map(String)}`);
  });

  test("a double click on a card sends the member's tap without opening the profile, and the grid says so once", async () => {
    const s = session!;
    await openBrowse(s);
    const intro = "//section[@role='note'][contains(., 'Double-click a profile to send a tap.')]";
    await s.waitFor(intro);
    await s.screenshot(path.join(artifactsDir, "browse-gestures-intro.png"));
    const mark = journal().mark();
    await s.doubleClick(card(ALEX));
    const tap = await waitFor("the tap", async () => journal().entries({ sinceSeq: mark, method: "POST", path: `/api/v1/profiles/${ALEX}/taps` })[0]);
    assert.deepEqual(bodyOf(tap), { type: 1 });
    await s.waitForText("Tap sent");
    assert.equal((await s.text()).includes("Architect by day, baker by night."), false, "the profile opened");
    assert.equal(journal().entries({ sinceSeq: mark, method: "GET", path: `/api/v1/profiles/${ALEX}` }).length, 0);
    await s.click(`${intro}${button("OK")}`);
    await waitFor("the intro to go", async () => ((await s.find(intro)) ? undefined : true));
    await s.refresh();
    await openBrowse(s);
    assert.equal(await s.find(intro), undefined);
  });

  test("opening a profile records a view and shows its facts; tap, favourite and note reach the service", async () => {
    const s = session!;
    const mark = journal().mark();
    await s.click(card(ALEX));
    await s.waitForText("Architect by day, baker by night.");
    await waitFor("the profile read and the view", async () =>
      journal().entries({ sinceSeq: mark, method: "GET", path: `/api/v1/profiles/${ALEX}` })[0]
      && journal().entries({ sinceSeq: mark, method: "POST", path: `/api/v1/profiles/${ALEX}/views` })[0]);
    await s.waitFor("//dd[@data-fact='age'][normalize-space(.)='30']");

    await s.click("//button[@aria-label='Hot tap']");
    const tap = await waitFor("the tap", async () => journal().entries({ sinceSeq: mark, method: "POST", path: `/api/v1/profiles/${ALEX}/taps` })[0]);
    assert.deepEqual(bodyOf(tap), { type: 1 });

    await s.click(button("Add favorite"));
    await s.waitFor(button("Remove favorite"));
    await s.click(button("Note"));
    await s.type("//textarea[@aria-label='Your note about this profile']", "Met at the climbing gym");
    await s.click(button("Save note"));
    const favorites = await waitFor("the favourite and its note", async () => {
      const puts = journal().entries({ sinceSeq: mark, method: "PUT", path: `/api/v1/profiles/${ALEX}/favorite` });
      return puts.length >= 2 ? puts : undefined;
    });
    assert.deepEqual(favorites.map(bodyOf), [{}, { note: "Met at the climbing gym", phoneNumber: null }]);
  });

  test("\"Message\" opens the conversation and a text reaches the service", async () => {
    const s = session!;
    await s.click(button("Message"));
    await s.type("//textarea[@aria-label='Message']", "Hi Alex, nice profile!");
    await s.click(button("Send"));
    const state = () => chatControl(lane.service.control.state, lane.service.ws, "GET chat/state", {}) as {
      messages: Record<string, { conversationId: string; body: { text?: string } | null }>;
    };
    const stored = await waitFor("the message at the service", async () =>
      Object.values(state().messages).find((m) => m.body?.text === "Hi Alex, nice profile!"));
    assert.equal(stored.conversationId, `${MEMBER.profileId}:${ALEX}`);
  });

  test("Interest lists a seeded tap, and a tap pushed over the real-time channel within a second", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Interest']`);
    await s.waitFor(`//li[@data-profile=${xpathText(BLAKE)}]`);
    const at = Date.now();
    recordTap(lane.service.control.state.data, CASEY, MEMBER.profileId, 0, at);
    chatControl(lane.service.control.state, lane.service.ws, "POST chat/event", {
      profileId: MEMBER.profileId, type: "tap", data: { senderId: CASEY, senderDisplayName: "Casey", type: 0, at, mutual: false },
    });
    await s.waitFor(`//li[@data-profile=${xpathText(CASEY)}]`, 1_000);
  });

  test("each received tap shows its kind: friendly 👋, hot 🔥, looking 😈, and a kind the program does not know as hot", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Interest']`);
    const cases: [string, string, string][] = [
      [DEVON, "Friendly tap", "👋"],
      [EMERY, "Hot tap", "🔥"],
      [BLAKE, "Looking tap", "😈"],
      [FINLEY, "Hot tap", "🔥"],
    ];
    for (const [id, label, emoji] of cases) {
      await s.waitFor(`//li[@data-profile=${xpathText(id)}]//span[@aria-label=${xpathText(label)}][normalize-space(.)=${xpathText(emoji)}]`);
    }
    await s.screenshot(path.join(artifactsDir, "browse-tap-kinds.png"));
  });

  test("Interest opens on the tab the member left it on, and records how far each list was seen", async () => {
    const s = session!;
    const tab = (name: string) => `//button[@role='tab'][starts-with(normalize-space(.), ${xpathText(name)})]`;
    const before = Date.now();
    await s.click(tab("Sent"));
    await s.waitFor(`${tab("Sent")}[@aria-selected='true']`);
    await s.click(`${MAIN_NAV}//*[@aria-label='Browse']`);
    await s.click(`${MAIN_NAV}//*[@aria-label='Interest']`);
    await s.waitFor(`${tab("Sent")}[@aria-selected='true']`);
    const seen = await waitFor("the seen marks", async () => {
      const { value } = await s.invoke<{ value: string }[]>("plugin:sql|select", {
        db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, query: "SELECT value FROM settings WHERE key = 'seenTimestamps'", values: [],
      });
      const marks = value?.[0] ? (JSON.parse(value[0].value) as Record<string, number>) : undefined;
      return marks && marks.interestSent >= before ? marks : undefined;
    });
    assert.ok(seen.interest >= before && seen.interestTaps > 0 && seen.interestTaps < before, JSON.stringify(seen));
    await s.click(tab("Taps"));
  });

  test("hiding and blocking reach the service; the hidden profile leaves the grid and \"Hidden\" lists it", async () => {
    const s = session!;
    await openBrowse(s);
    const mark = journal().mark();
    await s.click(card(GRAY));
    await s.click(button("Hide"));
    await waitFor("the hide", async () => journal().entries({ sinceSeq: mark, method: "PUT", path: `/api/v1/profiles/${GRAY}/hide` })[0]);
    await waitFor("the hidden card to leave", async () => ((await s.find(card(GRAY))) ? undefined : true));

    await s.click(card(HARPER));
    await s.click(button("Block"));
    await s.click(`//*[@role='alertdialog']${button("Block")}`);
    await waitFor("the block", async () => journal().entries({ sinceSeq: mark, method: "PUT", path: `/api/v1/profiles/${HARPER}/block` })[0]);

    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click("//a[normalize-space(.)='Hidden Profiles']");
    await s.waitFor(`//li[@data-profile=${xpathText(GRAY)}][contains(., 'Gray')]`);
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click("//a[normalize-space(.)='Blocked']");
    await s.waitFor(`//li[@data-profile=${xpathText(HARPER)}][contains(., 'Harper')]`);
  });

  test("a profile behind a block, or one that is gone, says so instead of showing the copy kept of it", async () => {
    const s = session!;
    const open = (id: string) => s.execute(`history.pushState(null, "", "/profile/${id}"); dispatchEvent(new PopStateEvent("popstate"));`);
    // Harper, blocked above, was seen before: the device keeps a copy of the profile.
    await open(HARPER);
    await s.waitForText("You can't see this profile: one of you has blocked the other.");
    assert.ok(!(await s.text()).includes("Shown as you saw it last."));
    await s.screenshot(path.join(artifactsDir, "browse-profile-blocked.png"));
    await open("9007199254740999999");
    await s.waitForText("This profile isn't available any more.");
    await s.execute("history.back(); history.back();");
    await openBrowse(s);
  });

  test("a place in a listed country shows \"Stay safe\" once; the confirmation is kept", async () => {
    const s = session!;
    await openBrowse(s);
    await pickPlace(s, "Cairo", "Cairo, Egypt");
    await s.waitForText("Stay safe");
    await s.waitForText("Your location is in Egypt.");
    await s.click(button("I understand"));
    const acks = await s.execute<string | null>("return localStorage.getItem('tovix:lgbtq-risk-country-acknowledged')");
    assert.equal(typeof JSON.parse(acks ?? "{}").EG, "number");
    await waitFor("the sheet to close", async () => ((await s.text()).includes("Stay safe") ? undefined : true));
  });

  test("a small island of a listed country warns too, whatever was confirmed for another country", async () => {
    const s = session!;
    const mark = journal().mark();
    await pickPlace(s, "Maafushi", "Maafushi, Kaafu Atoll, Maldives");
    await s.waitForText("Stay safe");
    await s.waitForText("Your location is in Maldives.");
    const nearby = await waitFor("the grid reloaded for the island", async () =>
      journal().entries({ sinceSeq: mark, method: "GET", path: "/api/v1/profiles/nearby" }).find((e) => /(^|&)geohash=/.test(e.query)));
    assert.match(new URLSearchParams(nearby.query).get("geohash") ?? "", /^t8sq2/, "the location is on Maafushi, not Malé");
    await s.screenshot(path.join(artifactsDir, "browse-stay-safe-island.png"));
    await s.click(button("I understand"));
    const acks = JSON.parse((await s.execute<string | null>("return localStorage.getItem('tovix:lgbtq-risk-country-acknowledged')")) ?? "{}");
    assert.deepEqual(Object.keys(acks).sort(), ["EG", "MV"]);
    await waitFor("the sheet to close", async () => ((await s.text()).includes("Stay safe") ? undefined : true));
  });

  test("a region with rough distances only words every distance as rough; one without distances shows none and leaves the map empty", async () => {
    ownProfile().distanceRegion = "limited";
    let s = await restart();
    await openBrowse(s);
    const rough = await waitFor("rough distances", async () => {
      const shown = await cardMarks(s);
      return shown[DEVON]?.distance?.startsWith("about") ? shown : undefined;
    });
    assert.deepEqual([rough[ALEX].distance, rough[BLAKE].distance, rough[DEVON].distance], ["about 420 m", "about 800 m", "about 2.1 km"]);

    ownProfile().distanceRegion = "off";
    s = await restart();
    await openBrowse(s);
    await s.waitForText("Distances and map positions aren't shown in your region.");
    const none = await cardMarks(s);
    assert.deepEqual(Object.values(none).map((m) => m.distance).filter((d) => d !== null), []);
    await s.screenshot(path.join(artifactsDir, "browse-region-off.png"));
    await s.click(button("Map"), { until: BROWSE_MAP });
    assert.equal(await s.find(profilePin(ALEX)), undefined, "no card stands on the map");
    await s.click(button("Grid"), { until: card(ALEX) });
    delete ownProfile().distanceRegion;
  });

  test("the browse-views switch keeps browse to the grid or to the map", async () => {
    const s = session!;
    const data = lane.service.control.state.data;
    const config = data.publicConfig;
    const only = async (view: string) => {
      data.publicConfig = { ...config, flags: [...((config.flags as unknown[]) ?? []), { key: "browse-views", value: view, type: "FEATURE_FLAG" }] };
      await s.refresh();
      await s.click(`${MAIN_NAV}//*[@aria-label='Browse']`);
    };
    const gone = (xpath: string) => waitFor(`${xpath} to go`, async () => ((await s.find(xpath)) ? undefined : true));
    try {
      const anyCard = "//li[@data-profile]//a";
      await only("grid");
      await s.waitFor(anyCard);
      await gone(button("Map"));
      await only("map");
      await s.waitFor(BROWSE_MAP);
      await gone(button("Grid"));
      assert.equal(await s.find(anyCard), undefined);
    } finally {
      data.publicConfig = config;
      await s.refresh();
      await openBrowse(s);
      await s.waitFor(button("Map"));
    }
  });

  test("without the profile-reputation and profile-insights switches a profile shows nobody knowing them and asks for neither", async () => {
    const s = session!;
    const openAlex = async () => {
      await s.execute(`history.pushState(null, "", "/profile/${ALEX}"); dispatchEvent(new PopStateEvent("popstate"));`);
      await s.waitFor("//dd[@data-fact='friendship'][normalize-space(.)!='']");
    };
    const knownBy = "//dd[@data-fact='known-by']";
    const asked = (mark: number) => journal().entries({ sinceSeq: mark, method: "GET" })
      .filter((e) => e.path === `/api/v1/profiles/${ALEX}/reputation` || e.path === `/api/v1/profiles/${ALEX}/insights`).length;
    await withoutSwitches(lane, s, async () => {
      await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
      await s.waitFor("//a[normalize-space(.)='Account']");
      // The switches saved at the last start show first; Insights leaving the settings shows the service's answer is in.
      await waitFor("settings without Insights", async () => ((await s.find("//a[normalize-space(.)='Insights']")) ? undefined : true));
      const mark = journal().mark();
      await openAlex();
      assert.equal(await s.find(knownBy), undefined);
      assert.equal(await s.find(button("I know them personally")), undefined);
      assert.equal(asked(mark), 0);
      await s.screenshot(path.join(artifactsDir, "browse-profile-no-reputation.png"));
    });
    await s.refresh();
    await openAlex();
    await s.waitFor(`${knownBy}[normalize-space(.)!='']`);
    await s.execute("history.back();");
    await openBrowse(s);
  });

  test("after a restart with the service down, the stored grid and the profile's snapshot show, and the warning stays away", async () => {
    await session?.close();
    session = undefined;
    await waitFor("the program to exit", async () => ((await lane.driver.programs()).length === 0 ? true : undefined));
    lane.service.control.script("GET /api/v1/profiles/nearby", { status: 503, body: { code: "unavailable", title: "Down" } }, 1000);
    lane.service.control.script(`GET /api/v1/profiles/${ALEX}`, { status: 503, body: { code: "unavailable", title: "Down" } }, 1000);
    session = await startPastSetUp(lane);
    const s = session;
    await s.waitFor(MAIN_NAV);
    await s.click(`${MAIN_NAV}//*[@aria-label='Browse']`);
    await s.waitFor(card(ALEX));
    assert.ok((await gridNames(s)).includes("Alex"));
    await s.click(card(ALEX));
    await s.waitForText("Architect by day, baker by night.");
    await s.waitForText("Shown as you saw it last.");
    assert.equal((await s.text()).includes("Stay safe"), false);
    await s.screenshot(path.join(artifactsDir, "browse-offline.png"));
  });
});
