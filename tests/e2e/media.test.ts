// Pictures through the program's media proxy in the real engine: the page
// shows qvmedia images, which the program fetches once, keeps on disk
// across a restart, explains when they fail, and forgets on sign-out.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, existsSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { needsProgram, startLane, stopLane, waitFor, startProgram, type Lane, type Session } from "./harness.js";

describe("pictures through the media proxy", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;

  const mediaUri = (url: string, query = "") => `qvmedia://localhost/i${Buffer.from(url).toString("base64url")}${query}`;
  const cacheDir = () => path.join(lane.home.root, "cache", "com.tovix", "media-cache");
  const cacheFiles = () => (existsSync(cacheDir()) ? readdirSync(cacheDir()) : []);
  const gets = (pathname: string) => lane.service.journal.entries({ path: pathname }).length;

  async function startSession(): Promise<Session> {
    session = await startProgram(lane);
    return session;
  }

  // Inserts one <img> per source at once; answers each one's natural width,
  // or -1 when it failed to load.
  async function show(s: Session, sources: string[]): Promise<number[]> {
    return s.executeAsync<number[]>(
      `Promise.all(arguments[0].map((src) => new Promise((resolve) => {
         const img = document.createElement('img');
         img.onload = () => resolve(img.naturalWidth);
         img.onerror = () => resolve(-1);
         img.src = src;
         document.body.appendChild(img);
       }))).then(done);`,
      [sources],
    );
  }

  before(async () => {
    lane = await startLane("media");
    await startSession();
  });

  after(async () => {
    await stopLane(lane, session);
  });

  test("a picture on the media host renders through qvmedia and lands in the disk cache", async () => {
    const url = `${lane.service.origin}/media/file/pixel.png`;
    assert.deepEqual(await show(session!, [mediaUri(url)]), [5]);
    const name = createHash("sha256").update(url).digest("hex");
    const file = await waitFor("the disk cache file", async () => (cacheFiles().includes(name) ? path.join(cacheDir(), name) : undefined));
    const bytes = readFileSync(file);
    assert.deepEqual([...bytes.subarray(0, 2)], [0x00, 0x09]);
    assert.equal(bytes.subarray(2, 11).toString(), "image/png");
    assert.deepEqual(bytes.subarray(11), readFileSync(new URL("../fake-service/fixtures/pixel.png", import.meta.url)));
  });

  test("two pictures that differ only in an ignored query make one GET", async () => {
    const pathname = "/media/pictures/coalesced";
    lane.service.control.script(`GET ${pathname}`, { delayMs: 500, passthrough: true }, 2);
    const url = `${lane.service.origin}${pathname}`;
    assert.deepEqual(await show(session!, [mediaUri(url, "?a"), mediaUri(url, "?b")]), [256, 256]);
    assert.equal(gets(pathname), 1);
  });

  test("after a restart the picture comes from the disk cache", async () => {
    const before = gets("/media/file/pixel.png");
    await session!.close();
    session = undefined;
    await waitFor("the program to exit", async () => ((await lane.driver.programs()).length === 0 ? true : undefined));
    const s = await startSession();
    assert.deepEqual(await show(s, [mediaUri(`${lane.service.origin}/media/file/pixel.png`)]), [5]);
    assert.equal(gets("/media/file/pixel.png"), before);
  });

  test("a missing picture is explained by media_failure; sign-out forgets every picture and failure", async () => {
    const s = session!;
    const signedIn = await s.invoke("login", { email: "user@example.test", password: "secret" });
    assert.equal(signedIn.error, undefined, JSON.stringify(signedIn.error));
    const missing = mediaUri(`${lane.service.origin}/media/file/missing.png`);
    const host = new URL(lane.service.origin).host;
    await waitFor("the failure record", async () => {
      assert.deepEqual(await show(s, [missing]), [-1]);
      const failure = await s.invoke("media_failure", { src: missing });
      return failure.value ? failure : undefined;
    }).then((failure) => assert.deepEqual(failure.value, { kind: "status", status: 404, phase: null, host, signatureExpired: false }));
    await show(s, [mediaUri(`${lane.service.origin}/media/pictures/kept`)]);
    await waitFor("a cached picture", async () => (cacheFiles().length > 0 ? true : undefined));

    const out = await s.invoke("logout");
    assert.equal(out.error, undefined, JSON.stringify(out.error));
    await waitFor("the cache to be emptied", async () => (existsSync(cacheDir()) && cacheFiles().length === 0 ? true : undefined));
    assert.deepEqual(await s.invoke("media_failure", { src: missing }), { value: null });
  });
});
