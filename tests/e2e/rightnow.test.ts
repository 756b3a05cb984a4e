// Now in the real program against the fake service: a post made where the
// member is shows in the feed and as a pin on the map drawn from the fake
// tile style; a post's photo reaches the service cleaned of its camera and
// position and shows in the feed through the media scheme; a cruising spot
// nearby is listed, pinned, a vote chosen twice is withdrawn and a photo of
// it goes cleaned too; a member checks in there, sees it and checks out; Browse as a map asks for the heat map from zoom 9;
// someone else's post is reported and the report is kept.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { headerValue } from "../fake-service/journal.ts";
import type { AlbumsData } from "../fake-service/routes/albums-data.ts";
import { rightNow } from "../fake-service/routes/rightnow.ts";
import { safety } from "../fake-service/routes/safety.ts";
import { MAIN_NAV, artifactsDir, button, endLane, needsProgram, signedInSession, startLane, waitFor, withoutSwitches, xpathText, type Lane, type Session } from "./harness.js";
import { exifTags, photoWithLocation, pick } from "./media-files.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const KAI = "202";
const tab = (name: string) => `//button[@role='tab'][normalize-space(.)=${xpathText(name)}]`;

describe("Now in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  const data = () => rightNow(lane.service.control.state.data);
  const bodyOf = (entry: { body: Buffer }) => JSON.parse(entry.body.toString("utf8"));

  before(async () => {
    lane = await startLane("rightnow");
    lane.service.control.seed({ profiles: { own: {}, cards: { [MEMBER.profileId]: { displayName: "Pat" }, [KAI]: { displayName: "Kai" } } } });
    // Someone else's post, there from the feed's first load, to be reported.
    data().posts.push({
      id: 600, ownerId: KAI, status: "ACTIVE", createdAt: Date.now(), expiresAt: Date.now() + 6 * 3_600_000, startsAt: null, geohash: null,
      fields: { text: "Anyone for a walk?", shareLocation: false },
    });
    // A spot a few streets from where the fake places the member.
    data().spots.push({ id: "77", name: "Tiergarten east", description: null, category: "park", lat: 52.521, lon: 13.406, status: "pending", suggestedBy: "999", votes: {} });
    session = await signedInSession(lane, MEMBER);
  });

  after(() => endLane(lane, session, "rightnow"));

  test("a post with the member's location shows in the feed and on the map", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(`${MAIN_NAV}//*[@aria-label='Now']`);
    await waitFor("the position sent with the feed", async () =>
      lane.service.journal.entries({ sinceSeq: mark, method: "PUT", path: "/api/v1/me/location" })[0]);
    await s.click(tab("My session"));
    await s.type("//textarea[@aria-label='What are you up to?']", "Coffee near the park?");
    await s.click(button("Start session"));
    await s.waitFor("//*[@data-running]");
    const created = lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/rightnow/posts" })[0];
    assert.equal(bodyOf(created).text, "Coffee near the park?");
    assert.equal(bodyOf(created).shareLocation, true);
    const post = data().posts.find((p) => p.ownerId === MEMBER.profileId)!;
    assert.ok(post.geohash, "the post has no position");

    await s.click(tab("Feed"));
    await s.waitFor(`//li[@data-post=${xpathText(String(post.id))}][.//*[contains(., 'Coffee near the park?')]]`);
    await s.click(button("Map"));
    await s.waitFor("//div[@role='region'][@aria-label='Map'][@data-ready='true']", 30_000);
    await s.waitFor(`//div[@data-pin=${xpathText(`post-${post.id}`)}]`);
    await s.screenshot(path.join(artifactsDir, "rightnow-map.png"));
  });

  test("a post with a photo reaches the service without the photo's camera and position, and the feed shows it", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(tab("My session"));
    await s.click(button("End session"));
    await s.waitFor("//form[@aria-label='New session']");
    const original = photoWithLocation();
    assert.match(exifTags(original), /GPSLatitude/, "the fixture carries a position");
    await pick(s, "Add a photo", "holiday.jpg", "image/jpeg", original);
    await s.waitFor("//form[@aria-label='New session']//img[@data-media-id]", 15_000);
    await s.type("//textarea[@aria-label='What are you up to?']", "Sun on the lawn");
    await s.click(button("Start session"));
    await s.waitFor("//*[@data-running]");

    const upload = lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/media/rightnow" })[0];
    const query = new URLSearchParams(upload.query);
    // The whole 64 x 48 picture, and its centred square.
    assert.deepEqual(["cropBottom", "cropRight", "thumbnailLeft", "thumbnailRight"].map((k) => query.get(k)), ["48", "64", "8", "56"]);
    const post = data().posts.at(-1)!;
    const [mediaId] = post.fields.mediaIds as string[];
    const stored = Object.values((lane.service.control.state.data.albums as AlbumsData).uploads).find((u) => u.mediaId === mediaId);
    assert.ok(stored?.body, "the service kept the post's photo");
    assert.deepEqual(Buffer.from(stored.body, "base64"), upload.body);
    const tags = exifTags(upload.body);
    assert.doesNotMatch(tags, /GPS/);
    assert.doesNotMatch(tags, /TestCam/);

    await s.click(tab("Feed"));
    const photo = `//li[@data-post=${xpathText(String(post.id))}]//img[@class='now-photo']`;
    await s.waitFor(photo);
    const shown = await waitFor("the photo to load", async () => {
      const img = await s.execute<{ src: string; width: number }>(
        "const img = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue; return { src: img.getAttribute('src'), width: img.complete ? img.naturalWidth : 0 };",
        [photo]);
      return img.width > 0 ? img : undefined;
    });
    assert.match(shown.src, /^qvmedia:\/\/localhost\/i/);
    assert.equal(shown.width, 64);
  });

  test("a cruising spot nearby is listed and pinned; a vote chosen twice is withdrawn; a photo added goes cleaned", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(tab("Spots"));
    const spot = "//li[@data-spot='77']";
    await s.waitFor(`${spot}[.//strong[normalize-space(.)='Tiergarten east']]`);
    await s.click(`${spot}//button[normalize-space(.)=\"It's real\"]`);
    await s.waitFor(`${spot}[@data-vote='confirm']`);
    await s.click(`${spot}//button[normalize-space(.)=\"It's real\"]`);
    await s.waitFor(`${spot}[@data-vote='none']`);
    const votes = lane.service.journal.entries({ sinceSeq: mark, method: "PUT", path: "/api/v1/cruising/spots/77/vote" }).map((e) => bodyOf(e).vote);
    assert.deepEqual(votes, ["confirm", null]);

    // A photo of the spot goes cleaned too, since every member nearby sees it.
    await pick(s, "Add a photo of Tiergarten east", "spot.jpg", "image/jpeg", photoWithLocation());
    await s.waitFor(`${spot}//img[@class='now-photo'][starts-with(@src, 'qvmedia://localhost/i')]`);
    const photo = lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/cruising/spots/77/photo" })[0];
    assert.equal(headerValue(photo, "content-type"), "image/jpeg");
    assert.doesNotMatch(exifTags(photo.body), /GPS|TestCam/);
    await s.waitFor(`${spot}//button[normalize-space(.)='Remove photo']`);
    await s.click(button("Map"));
    await s.waitFor("//div[@data-pin='spot-77']", 30_000);
    await s.screenshot(path.join(artifactsDir, "rightnow-spots.png"));
  });

  test("a member checks in at a spot, is shown as checked in there, and checks out", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(tab("Spots"));
    const spot = "//li[@data-spot='77']";
    if (await s.find(button("List"))) await s.click(button("List"));
    await s.click(`${spot}//button[normalize-space(.)='Check in']`);
    await s.waitFor(`${spot}//*[normalize-space(.)="You're checked in here"]`);
    assert.equal(data().checkIns[MEMBER.profileId]?.spotId, "77");
    await s.screenshot(path.join(artifactsDir, "rightnow-checked-in.png"));

    await s.click(`${spot}//button[normalize-space(.)='Check out']`);
    await s.waitFor(`${spot}//button[normalize-space(.)='Check in']`);
    const checkIns = lane.service.journal.entries({ sinceSeq: mark, path: "/api/v1/me/cruising/check-in" });
    assert.deepEqual(checkIns.map((e) => e.method), ["PUT", "DELETE"]);
    assert.deepEqual(bodyOf(checkIns[0]), { spotId: "77", geohash: bodyOf(checkIns[0]).geohash, anonymous: false, note: null });
    assert.equal(data().checkIns[MEMBER.profileId], undefined);
  });

  test("Browse as a map draws the style and asks for the heat map once it reaches zoom 9", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(`${MAIN_NAV}//*[@aria-label='Browse']`);
    await s.click(button("Map"));
    const map = "//div[@role='region'][@aria-label='Profiles on the map'][@data-ready='true']";
    await s.waitFor(map, 30_000);
    const heat = () => lane.service.journal.entries({ sinceSeq: mark, method: "GET", path: "/api/v1/profiles/heatmap" });
    const zoom = async () => Number(await s.execute<string>("const m = document.querySelector('[aria-label=\\'Profiles on the map\\']'); return m ? m.dataset.zoom : '-1'"));
    // The map opens on the member's place, or zoomed out without one.
    while ((await zoom()) < 9) {
      assert.equal(heat().length, 0, `asked for the heat map at zoom ${await zoom()}`);
      const before = await zoom();
      await s.click("//button[@aria-label='Zoom in']");
      await waitFor("the zoom to change", async () => ((await zoom()) > before ? true : undefined));
    }
    const asked = await waitFor("the heat map", async () => heat()[0]);
    assert.match(asked.query, /spanDegrees=0\.25/);
    await s.screenshot(path.join(artifactsDir, "browse-map.png"));
  });

  test("a point picked on the map in the location sheet becomes the member's location", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Browse']`);
    await s.click("//button[@aria-label='Location']");
    await s.click(button("Pick on the map"));
    const picker = "//div[@role='region'][@aria-label='Pick a place on the map'][@data-ready='true']";
    await s.waitFor(picker, 30_000);
    await s.click(picker);
    await s.waitFor("//div[@data-pin='selected-pick']");
    await s.click(button("Use this place"));
    await waitFor("the chosen place", async () => {
      const stored = await s.invoke<{ value: string }[]>("plugin:sql|select", {
        db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, query: "SELECT value FROM settings WHERE key = $1", values: ["locationPreferences"],
      });
      const record = stored.value?.[0] ? JSON.parse(stored.value[0].value) as { geohash?: string; useAutoLocation?: boolean } : null;
      return record?.geohash?.length === 12 && record.useAutoLocation === false ? record : undefined;
    });
  });

  test("a request to an open group session lets the member say they are there", async () => {
    const s = session!;
    const host = "9007199254740993111";
    // The session takes place where the member now is (the place picked on the map).
    const stored = await s.invoke<{ value: string }[]>("plugin:sql|select", {
      db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, query: "SELECT value FROM settings WHERE key = $1", values: ["locationPreferences"],
    });
    const place = (JSON.parse(stored.value![0].value) as { geohash: string }).geohash;
    data().posts.push({
      id: 500, ownerId: host, status: "ACTIVE", createdAt: Date.now(), expiresAt: Date.now() + 3_600_000, startsAt: null, geohash: place,
      fields: { text: "Picnic, all welcome", group: true, joinMode: "open", shareLocation: true },
    });
    await s.click(`${MAIN_NAV}//*[@aria-label='Now']`);
    await s.click(tab("Feed"));
    const row = "//li[@data-post='500']";
    await s.click(`${row}//button[normalize-space(.)='Ask to join']`);
    await s.click(`${row}//button[normalize-space(.)=\"I'm here\"]`);
    await s.waitFor(`${row}//li[@data-attendee=${xpathText(MEMBER.profileId)}][@data-state='HERE']`);
    assert.deepEqual(data().attendance["500"]?.[MEMBER.profileId], { state: "HERE", minutes: null });
  });

  test("someone else's post is reported with where the problem is; the form opens again with that report", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(`${MAIN_NAV}//*[@aria-label='Now']`);
    await s.click(tab("Feed"));
    const row = "//li[@data-post='600']";
    const form = `${row}//form[@aria-label='Report this post']`;
    // The button opens and closes the form, so it is clicked once, not until the form shows.
    await s.click(`${row}//button[normalize-space(.)='Report']`);
    await s.waitFor(form);
    await s.execute(`const select = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'NUDITY_PORNOGRAPHY');
      select.dispatchEvent(new Event('change', { bubbles: true }));`, [`${form}//select`]);
    // Both places in the post start chosen; the text is fine.
    const box = (name: string) => `${form}//label[normalize-space(.)=${xpathText(name)}]/input`;
    await s.waitFor(`${box("Now photo")}[@type='checkbox']`);
    await s.click(box("Now text"));
    await s.type(`${form}//textarea[@aria-label='Comment']`, "  Explicit photo ");
    await s.click(`${form}//button[normalize-space(.)='Send report']`);
    await s.waitForText("Report sent");

    const sent = lane.service.journal.entries({ sinceSeq: mark, method: "PUT", path: "/api/v1/rightnow/posts/600/report" })[0];
    const report = { reason: "NUDITY_PORNOGRAPHY", comment: "Explicit photo", locations: ["RIGHT_NOW_PHOTO"] };
    assert.deepEqual(bodyOf(sent), report);
    const { at: _at, ...stored } = safety(lane.service.control.state.data).postReports[MEMBER.profileId]["600"];
    assert.deepEqual(stored, report);

    await s.click(`${row}//button[normalize-space(.)='Report']`);
    await s.waitFor(`${form}//*[@data-earlier-report]`);
    assert.equal(await s.execute(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.value`, [`${form}//select`]), "NUDITY_PORNOGRAPHY");
    assert.equal(await s.execute(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.checked`, [box("Now text")]), false);
    await s.screenshot(path.join(artifactsDir, "rightnow-report.png"));
  });

  test("without the right-now-map, right-now-discreet and cruising-spots switches Now has no map, no anonymous posts and no spots", async () => {
    const s = session!;
    await withoutSwitches(lane, s, async () => {
      await s.click(`${MAIN_NAV}//*[@aria-label='Now']`);
      await s.waitFor(tab("Feed"));
      // The switches saved at the last start show first; the service's answer then takes the spots away.
      await waitFor("Now without the Spots tab", async () => ((await s.find(tab("Spots"))) ? undefined : true));
      await s.waitFor("//li[@data-post='600']");
      assert.equal(await s.find(button("Map")), undefined);

      await s.click(tab("My session"));
      const form = "//form[@aria-label='New session' or @aria-label='Edit my session']";
      const edit = "//button[normalize-space(.)='Edit my session']";
      await waitFor("the session form or its edit button", async () => (await s.find(form)) ?? (await s.find(edit)));
      if (!(await s.find(form))) await s.click(edit);
      await s.waitFor(`${form}//label[normalize-space(.)='Show where I am']`);
      assert.equal(await s.find(`${form}//label[normalize-space(.)='Post anonymously']`), undefined);
      await s.screenshot(path.join(artifactsDir, "rightnow-switches-off.png"));
    });
  });
});
