// A member chatting and browsing in the real program while the service
// misbehaves in turn: bursts of 5xx answers, stalled and dropped
// connections, a storm of 401s, the real-time link closing; then a ban.
// Afterwards every queued message is stored exactly once, the member was
// signed out only by the ban, and the program's memory grew less than a
// stated bound. TOVIX_SOAK_SECONDS sets how long the faults go on (60 by
// default, which CI runs; 600 by hand).
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { chatControl } from "../fake-service/routes/chat.ts";
import {
  MAIN_NAV, artifactsDir, button, field, needsProgram, startLane, startPastSetUp, stopLane, waitFor, xpathText, type Lane, type Session, signedInSession, endLane,
} from "./harness.js";

const run = promisify(execFile);
const SOAK_SECONDS = Number(process.env.TOVIX_SOAK_SECONDS ?? 60);
// The bounds: the program and its network process may grow by 64 MB over a
// soak. The page's web process grows by hundreds of MB in the first minutes
// (the engine's heap and caches, up to about 1.3 GB, then level, in the runs
// measured), so only its size is bounded.
const NATIVE_GROWTH_BOUND_MB = 64;
const WEB_PROCESS_BOUND_MB = 1536;
const isWebProcess = (name: string) => name.startsWith("WebKitWebProces");

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const ALEX = "9007199254740993101";
const CONVERSATION = `${MEMBER.profileId}:${ALEX}`;
const COMPOSER = "//textarea[@aria-label='Message']";
const INBOX = `${MAIN_NAV}//*[@aria-label='Inbox']`;
const OPEN_CONVERSATION = `//a[@data-conversation=${xpathText(CONVERSATION)}]`;
const row = (text: string, state = "sent") =>
  `//li[@data-state=${xpathText(state)}][.//span[@class='message-text'][normalize-space(.)=${xpathText(text)}]]`;
const problem = (status: number, code: string) => ({
  status, headers: { "content-type": "application/problem+json" }, body: { code, title: "Scripted fault" },
});

// The resident memory of a process and each of its descendants, in bytes, by
// command name ("tovix", "WebKitWebProces", "WebKitNetworkP"...).
async function treeMemory(root: number): Promise<Record<string, number>> {
  const { stdout } = await run("ps", ["-e", "-o", "pid=,ppid=,rss=,comm="]);
  const rows = stdout.trim().split("\n").map((line) => {
    const [pid, ppid, rss, ...comm] = line.trim().split(/\s+/);
    return { pid: Number(pid), ppid: Number(ppid), rss: Number(rss) * 1024, comm: comm.join(" ") };
  });
  const inTree = new Set([root]);
  for (let grown = true; grown;) {
    grown = false;
    for (const { pid, ppid } of rows) if (inTree.has(ppid) && !inTree.has(pid)) { inTree.add(pid); grown = true; }
  }
  const byName: Record<string, number> = {};
  for (const { pid, rss, comm } of rows) if (inTree.has(pid)) byName[comm] = (byName[comm] ?? 0) + rss;
  return byName;
}

const total = (memory: Record<string, number>) => Object.values(memory).reduce((sum, bytes) => sum + bytes, 0);
const megabytes = (bytes: number) => `${(bytes / (1 << 20)).toFixed(0)} MB`;

describe("chat and browsing through the service's faults", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  const control = (action: string, body: Record<string, unknown> = {}) =>
    chatControl(lane.service.control.state, lane.service.ws, action, body) as Record<string, unknown>;
  const storedTexts = (text: string) => Object.values((control("GET chat/state") as { messages: Record<string, { body: { text?: string } | null }> }).messages)
    .filter((m) => m.body?.text === text).length;

  // One fault at a time, each cleared before the next.
  const faults: { name: string; apply: () => void }[] = [
    { name: "5xx burst", apply: () => {
      lane.service.control.script("GET /api/v1/conversations", [problem(503, "unavailable"), problem(502, "bad_gateway"), problem(500, "internal")]);
      lane.service.control.script("POST /api/v1/messages", problem(503, "unavailable"), 2);
    } },
    { name: "stalled connection", apply: () => lane.service.control.script("GET /api/v1/conversations", { stall: "before-head" }) },
    { name: "dropped connections", apply: () => {
      lane.service.control.script("GET /api/v1/conversations", [{ drop: "before-head" }, { drop: "after-head", sendBytes: 7 }]);
    } },
    { name: "401 storm", apply: () => lane.service.control.script("GET /api/v1/conversations", problem(401, "token_expired"), 4) },
    { name: "real-time link closing", apply: () => lane.service.ws.closeAll(1001, "scripted fault") },
  ];

  before(async () => {
    lane = await startLane("soak");
    lane.service.control.seed({
      profiles: { own: {}, cards: { [MEMBER.profileId]: { displayName: "Pat" }, [ALEX]: { displayName: "Alex" } } },
    });
    control("POST chat/conversation", { members: [MEMBER.profileId, ALEX], messages: [{ from: ALEX, text: "Ready?", sentAt: Date.now() - 60_000 }] });
    session = await signedInSession(lane, MEMBER);
  });

  after(() => endLane(lane, session, "soak"));

  test(`${SOAK_SECONDS} s of faults lose no message, send none twice and keep the member signed in`, async () => {
    const s = session!;
    await s.click(INBOX, { until: OPEN_CONVERSATION });
    await s.click(OPEN_CONVERSATION, { until: COMPOSER });
    await s.waitFor(row("Ready?"));
    const [program] = await lane.driver.programs();
    assert.ok(program, "no program runs");
    // Measured after one round of every fault: the engine's warm-up is no growth.
    let memoryBefore: Record<string, number> = {};

    const sent: string[] = [];
    const deadline = Date.now() + SOAK_SECONDS * 1000;
    const counts: Record<string, number> = {};
    for (let round = 0; Date.now() < deadline || round <= faults.length; round++) {
      if (round === faults.length) memoryBefore = await treeMemory(program);
      const fault = faults[round % faults.length];
      counts[fault.name] = (counts[fault.name] ?? 0) + 1;
      fault.apply();
      const text = `soak ${round} (${fault.name})`;
      await s.type(COMPOSER, text);
      await s.click(button("Send"));
      sent.push(text);
      control("POST chat/deliver", { from: ALEX, to: MEMBER.profileId, text: `answer ${round}` });
      // Browsing: away to the inbox and back into the conversation. The
      // inbox's sync notices come and go above the list meanwhile.
      await s.click(INBOX, { until: OPEN_CONVERSATION });
      await s.click(OPEN_CONVERSATION, { until: COMPOSER });
      await s.waitFor(row(`answer ${round}`), 60_000);
      lane.service.control.clearScripts();
    }

    // What became of a message, for the failure.
    const trail = async (text: string) => {
      const posts = lane.service.journal.entries({ method: "POST", path: "/api/v1/messages" })
        .filter((e) => e.body.toString("utf8").includes(text)).map((e) => e.status);
      const frames = lane.service.ws.connections().flatMap((c) => c.frames).filter((f) => f.data.toString("utf8").includes(text)).length;
      const state = await s.execute<string | null>(
        "const li = [...document.querySelectorAll('li[data-state]')].find((e) => e.textContent.includes(arguments[0])); return li ? li.dataset.state : null", [text]);
      return `REST answers ${JSON.stringify(posts)}, ${frames} frame(s) on open links, shown as ${state}`;
    };
    for (const text of sent) {
      await waitFor(`"${text}" to be stored`, async () => (storedTexts(text) > 0 ? true : undefined), 60_000)
        .catch(async (error) => assert.fail(`${error}: ${await trail(text)}`));
      await s.waitFor(row(text, "sent"), 60_000);
    }
    const twice = sent.filter((text) => storedTexts(text) !== 1);
    assert.deepEqual(twice, [], "messages stored more than once");
    assert.ok(await s.find(MAIN_NAV), "the member was signed out");

    const memoryAfter = await treeMemory(program);
    const parts = Object.keys(memoryAfter).map((name) => `${name} ${megabytes(memoryBefore[name] ?? 0)} -> ${megabytes(memoryAfter[name])}`);
    const faulted = lane.service.journal.entries().filter((e) => e.scripted).length;
    console.log(`# soak: ${SOAK_SECONDS} s, ${sent.length} messages, faults ${JSON.stringify(counts)} (${faulted} requests answered by a fault), ` +
      `memory ${megabytes(total(memoryBefore))} -> ${megabytes(total(memoryAfter))} (${parts.join(", ")})`);
    const native = (memory: Record<string, number>) => total(Object.fromEntries(Object.entries(memory).filter(([name]) => !isWebProcess(name))));
    const nativeGrowth = native(memoryAfter) - native(memoryBefore);
    assert.ok(nativeGrowth < NATIVE_GROWTH_BOUND_MB * (1 << 20), `the program grew by ${megabytes(nativeGrowth)}`);
    const web = total(memoryAfter) - native(memoryAfter);
    assert.ok(web < WEB_PROCESS_BOUND_MB * (1 << 20), `the web process holds ${megabytes(web)}`);
  });

  test("a ban in the middle signs the member out to the account status screen", async () => {
    const s = session!;
    // From the conversation, so that the inbox opens afresh and asks for the list.
    await s.click(INBOX, { until: OPEN_CONVERSATION });
    await s.click(OPEN_CONVERSATION, { until: COMPOSER });
    // The next request finds the token expired, and the refresh it causes
    // finds the account banned.
    lane.service.control.script("POST /api/v1/auth/refresh", {
      status: 403, headers: { "content-type": "application/problem+json" },
      body: { code: "account_banned", title: "This account is banned", ban: { reason: "profile", subReason: "hateSpeech", automated: true, profileId: MEMBER.profileId } },
    }, 5);
    lane.service.control.script("GET /api/v1/conversations", problem(401, "token_expired"), 5);
    await s.click(INBOX);
    await s.waitForText("Account Banned");
    lane.service.control.clearScripts();
  });
});
