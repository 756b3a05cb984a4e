// A member's data through a backup in the real program against the fake
// service: the ban screen's "Back up data" writes an archive to
// Downloads/Tovix, and a fresh account on the same device restores it from
// the offer after signing in and finds the conversations again.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { accounts } from "../fake-service/routes/accounts.ts";
import { chatControl } from "../fake-service/routes/chat.ts";
import {
  MAIN_NAV, artifactsDir, button, needsProgram, startLane, startPastSetUp, stopLane, waitFor, xpathText, type Lane, type Session,
} from "./harness.js";
import { ALEX, exportFromSettings, FRESH, MEMBER, signIn } from "./backup-members.js";


describe("backup and restore in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  let downloads = "";

  const conversationLink = (id: string) => `//a[@data-conversation=${xpathText(id)}]`;
  // The message in an open conversation, not the inbox's preview of it.
  const KEPT_MESSAGE = `//li[.//span[@class='message-text'][normalize-space(.)=${xpathText("Kept in the backup")}]]`;

  before(async () => {
    lane = await startLane("backup");
    // The desktop names the download folder, and has made it, as it usually does.
    downloads = path.join(lane.home.root, "Downloads");
    mkdirSync(downloads, { recursive: true });
    mkdirSync(path.join(lane.home.root, "config"), { recursive: true });
    writeFileSync(path.join(lane.home.root, "config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    lane.service.control.seed({
      profiles: { own: {}, cards: { [MEMBER.profileId]: { displayName: "Pat" }, [ALEX]: { displayName: "Alex" } } },
    });
    chatControl(lane.service.control.state, lane.service.ws, "POST chat/conversation", {
      members: [MEMBER.profileId, ALEX],
      messages: [{ from: ALEX, text: "Kept in the backup", sentAt: Date.now() - 3_600_000 }],
    });
    accounts(lane.service.control.state.data).users[FRESH.email] = { password: FRESH.password, profileId: FRESH.profileId, confirmed: true };

    session = await startPastSetUp(lane);
    await signIn(session, MEMBER);
    await session.waitFor(MAIN_NAV);
    await session.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    // Opened once, so its history is kept on this device.
    await session.click(conversationLink(`${MEMBER.profileId}:${ALEX}`));
    await session.waitFor(KEPT_MESSAGE);
    // Signed out again, the member is banned at the next sign-in.
    await session.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await session.click(button("Log Out"));
    await session.click(`//*[@role='alertdialog']/button[normalize-space(.)='Log Out']`);
    await session.waitForText("Use your Tovix email and password.");
  });

  after(async () => {
    await session?.screenshot(path.join(artifactsDir, "backup-last.png")).catch(() => undefined);
    await stopLane(lane, session);
  });

  test("the ban screen's Back up data writes an archive to Downloads/Tovix that inspects ok", async () => {
    const s = session!;
    lane.service.control.script("POST /api/v1/auth/login", {
      status: 403,
      headers: { "content-type": "application/problem+json" },
      body: { code: "account_banned", title: "This account is banned", ban: { reason: "profile", automated: true, profileId: MEMBER.profileId } },
    });
    await signIn(s, MEMBER);
    await s.waitForText("Account Banned");
    await s.click(button("Back up data"));
    await s.click(button("Export"));
    await s.waitForText("Data exported to Downloads/Tovix.");
    await s.screenshot(path.join(artifactsDir, "backup-exported.png"));

    const files = readdirSync(path.join(downloads, "Tovix"));
    assert.equal(files.length, 1, `files: ${files}`);
    assert.match(files[0], /^tovix-data-\d{4}-\d{2}-\d{2}\.zip$/);
    const { value, error } = await s.invoke<{ ok: boolean; categories: string[]; fromOtherApp: boolean }>("inspect_backup_file", {
      srcPath: path.join(downloads, "Tovix", files[0]),
    });
    assert.equal(error, undefined, JSON.stringify(error));
    assert.equal(value?.ok, true);
    assert.equal(value?.fromOtherApp, false);
    assert.ok(value?.categories.includes("chat_messages"), JSON.stringify(value));

    await s.click(button("Close"));
    await s.click(button("Sign Out"));
    await s.waitForText("Use your Tovix email and password.");
  });

  test("a fresh account restores the archive from the offer and its conversations show", async () => {
    const s = session!;
    await signIn(s, FRESH);
    await s.waitForText("Restore your data?");
    await s.screenshot(path.join(artifactsDir, "backup-restore-offer.png"));
    await s.click("//div[@class='list']/button[1]");
    await s.waitForText("Reloading", 30_000);
    // A mark on this page that the reload after the import wipes.
    await s.execute("window.__beforeRestoreReload = true");
    await waitFor("the reload after the import", async () =>
      ((await s.execute<boolean>("return window.__beforeRestoreReload === true")) ? undefined : true), 30_000);
    await s.waitFor(MAIN_NAV, 30_000);
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    // The archive was written for another account: the ids follow the new one.
    const restored = `${FRESH.profileId}:${ALEX}`;
    await s.waitFor(conversationLink(restored), 30_000);
    // The inbox's own update first, so the row clicked is the one that stays.
    await waitFor("the inbox update", async () => ((await s.text()).includes("Updating your chats") ? undefined : true), 30_000);
    await s.click(conversationLink(restored));
    await s.waitFor(KEPT_MESSAGE);
    await s.screenshot(path.join(artifactsDir, "backup-restored.png"));
    const { value } = await s.invoke<{ n: number }[]>("plugin:sql|select", {
      db: `sqlite:chat-${FRESH.profileId}.sqlite3`, query: "SELECT count(*) AS n FROM messages WHERE type = $1", values: ["SystemRestored"],
    });
    assert.equal(value?.[0]?.n, 1, "the restored conversation carries one restore marker");
  });

  test("the settings' Data section exports every category and lists the archive under its profile", async () => {
    const s = session!;
    await exportFromSettings(s);
    // The same day's name: the newer export replaced the banned member's.
    const files = readdirSync(path.join(downloads, "Tovix"));
    assert.equal(files.length, 1, `files: ${files}`);
    const { value: listed } = await s.invoke<{ ownerUserId: number; categories: string[] }[]>("list_local_backups");
    assert.equal(listed?.length, 1);
    assert.equal(String(listed?.[0].ownerUserId), FRESH.profileId);
    assert.equal(listed?.[0].categories.length, 12);

    await s.click(button("Import data"));
    await s.waitFor(`//*[@role='group'][@aria-label=${xpathText(`Profile ${FRESH.profileId}`)}]//button`);
    await s.screenshot(path.join(artifactsDir, "backup-settings-list.png"));
  });
});
