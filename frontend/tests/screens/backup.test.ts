import { describe, expect, it } from "vitest";
import { baseRoutes as routes, checkedPages } from "./harness";

const pages = checkedPages();
const { open } = pages;

// The restore offer has been answered, so the settings are in front.
const offered = { "qv-restore-offered-1001": "true" };
const release = (cmd: string) => (window as unknown as { __fake: { release(c: string): void } }).__fake.release(cmd);

describe("backup and restore in the settings", () => {
  it("exports every category with the share done shown, favourites included", async () => {
    const favorites = {
      status: 200,
      body: { items: [{ profileId: "7", profile: { displayName: "Alex" }, note: "met at the lake", phoneNumber: null }, { profileId: "8", note: null }] },
    };
    const t = await open("/settings/data", {
      storage: offered,
      fake: {
        authState: "1001", routes: { ...routes, "GET /me/favorites": favorites },
        answers: {
          "plugin:path|resolve_directory": "/home/u/Downloads", "plugin:path|join": "/home/u/Downloads/Tovix/tovix-data.zip",
          export_backup_to_file: null,
        },
        hold: ["export_backup_to_file"],
        emitWhile: {
          export_backup_to_file: [{ event: "backup-export-progress", payload: { table: "messages", tableIndex: 2, tableCount: 4, rowsDone: 50, rowsTotal: 100 } }],
        },
      },
    });
    await t.page.getByRole("button", { name: "Export data" }).click();
    const sheet = t.page.getByRole("dialog", { name: "Back up data" });
    await sheet.getByLabel("Favorites & notes").waitFor();
    await sheet.getByRole("button", { name: "Export" }).click();
    const bar = sheet.getByRole("progressbar");
    await bar.getByText("Chat messages").waitFor();
    // (2 tables done + half of the third) of 4.
    expect(await bar.getAttribute("aria-valuenow")).toBe("63");
    await t.page.evaluate(release, "export_backup_to_file");
    await sheet.getByText("Data exported to Downloads/Tovix.").waitFor();
    const exported = (await t.calls()).find((c) => c.cmd === "export_backup_to_file");
    expect(exported?.args).toMatchObject({
      dbFileName: "chat-1001.sqlite3", ownerUserId: "1001",
      remoteEntries: { favorites: [{ profileId: "7", displayName: "Alex", notes: "met at the lake", phoneNumber: "" }, { profileId: "8", displayName: "" }] },
    });
    expect((exported?.args as { categories: string[] }).categories).toHaveLength(12);
  });

  it("lists this device's backups by owner, the member's own first, and imports the chosen categories", async () => {
    const backups = [
      { path: "/d/other.zip", fileName: "other.zip", sizeBytes: 2048, modifiedAt: 1, exportedAt: 1764547200000, ownerUserId: 77, messageCount: 3 },
      { path: "/d/mine.zip", fileName: "mine.zip", sizeBytes: 512, modifiedAt: 1764460800000, exportedAt: 0, ownerUserId: 1001, messageCount: 9 },
    ];
    const t = await open("/settings/data", {
      storage: offered,
      fake: {
        authState: "1001", routes,
        answers: {
          list_local_backups: backups,
          inspect_backup_file: { ok: true, categories: ["settings", "profile_photos"], exportedAt: 1, fromOtherApp: true },
          import_backup_from_file: { ok: true, rowsImported: 7 },
        },
        hold: ["import_backup_from_file"],
        emitWhile: { import_backup_from_file: [{ event: "backup-import-progress", payload: { table: "settings", tableIndex: 0, tableCount: 2, rowsDone: 0 } }] },
      },
    });
    await t.page.getByRole("button", { name: "Import data" }).click();
    const groups = t.page.getByRole("group");
    await groups.first().waitFor();
    expect(await groups.evaluateAll((g) => g.map((e) => e.getAttribute("aria-label")))).toEqual(["Profile 1001", "Profile 77"]);
    await groups.first().getByText("9 messages · 512 B").click();

    const confirm = t.page.getByRole("dialog", { name: "Import a backup" });
    await confirm.getByText("This backup is from another app.", { exact: false }).waitFor();
    await confirm.getByLabel("Profile photos").uncheck();
    await confirm.getByRole("button", { name: "Import" }).click();
    // Without a row total the share cannot be told yet.
    const bar = t.page.getByRole("progressbar");
    await bar.getByText("Settings").waitFor();
    expect(await bar.getAttribute("aria-valuenow")).toBeNull();
    await t.page.evaluate(release, "import_backup_from_file");
    await t.page.getByText("Imported 7 rows. Reloading…").waitFor();
    const calls = await t.calls();
    expect(calls.find((c) => c.cmd === "inspect_backup_file")?.args).toEqual({ srcPath: "/d/mine.zip" });
    expect(calls.find((c) => c.cmd === "import_backup_from_file")?.args).toEqual({
      dbFileName: "chat-1001.sqlite3", ownerUserId: "1001", srcPath: "/d/mine.zip", categories: ["settings"],
    });
  });

  it("never imports a file the inspection refuses, and picks a file when the device has no backups", async () => {
    const t = await open("/settings/data", {
      storage: offered,
      fake: {
        authState: "1001", routes,
        answers: { list_local_backups: [], "plugin:dialog|open": "/tmp/picked.zip", inspect_backup_file: { ok: false, error: "invalid_format" } },
      },
    });
    await t.page.getByRole("button", { name: "Import data" }).click();
    await t.page.getByRole("alert").getByText("This file isn't a valid data export.").waitFor();
    const calls = await t.calls();
    const opened = calls.find((c) => c.cmd === "plugin:dialog|open")?.args as { options: { filters: { name: string }[] } };
    expect(opened.options.filters[0].name).toBe("Tovix data export");
    expect(calls.some((c) => c.cmd === "import_backup_from_file")).toBe(false);
  });
});
