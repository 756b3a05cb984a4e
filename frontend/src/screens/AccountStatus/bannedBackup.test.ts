import { describe, expect, it } from "vitest";
import { exportProfileBackup, type BackupRequest, type Call } from "./bannedBackup";

const PRIMARY = "a".repeat(32);
const SECOND = "b".repeat(40);

const snapshot = {
  displayName: "Pat", about: "Hiking", age: 34, attributes: { heightCm: 180 },
  primaryMediaHash: PRIMARY,
  media: [{ hash: SECOND, type: "image" }, { hash: PRIMARY, type: "image" }, { hash: "c".repeat(64), type: "video" }, { hash: "not-a-hash" }],
};

/** The native commands of an export, answering from a table and recording each call. */
function native(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const call: Call = async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const answer = answers[cmd];
    if (!answer) throw `Command ${cmd} not found`;
    return answer(args) as T;
  };
  return { call, calls };
}

const base = {
  "plugin:path|resolve_directory": () => "/home/u/Downloads",
  "plugin:fs|mkdir": () => null,
  "plugin:path|join": (args: Record<string, unknown>) => (args.paths as string[]).join("/"),
  export_backup_to_file: () => null,
};

const request = (categories: string[]): BackupRequest => ({
  profileId: "101", categories, destination: "downloads", saveDialogTitle: "Save", offline: true,
  pictureUrl: (hash) => `https://media.test/images/profile/1024x1024/${hash}`,
  randomName: (() => {
    let n = 0;
    return () => String(n++).padStart(32, "0");
  })(),
});

const remoteEntries = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
  calls.find((c) => c.cmd === "export_backup_to_file")?.args.remoteEntries as Record<string, unknown>;

describe("the export's own-profile fallback", () => {
  it("carries the last snapshot's details and pictures, primary first and each once, when the database lacks them", async () => {
    const downloaded = new Map<string, string>();
    const { call, calls } = native({
      ...base,
      read_own_profile_fallback_source: () => ({ needsDetails: true, needsPhotos: true, snapshot: JSON.stringify(snapshot) }),
      media_file_download: (args) => {
        downloaded.set(String(args.name), String(args.url).slice(-4));
        return { mimeType: "image/jpeg", sizeBytes: 3, contentHash: "x" };
      },
      media_file_read: (args) => new TextEncoder().encode(downloaded.get(String(args.name))),
      media_file_delete: () => null,
    });
    await exportProfileBackup(request(["profile_details", "profile_photos", "settings"]), call);
    expect(calls.find((c) => c.cmd === "read_own_profile_fallback_source")?.args).toEqual({ dbFileName: "chat-101.sqlite3", ownerUserId: "101" });
    expect(remoteEntries(calls).ownProfileFallback).toEqual({
      details: { displayName: "Pat", aboutMe: "Hiking", age: 34, height: 180 },
      photos: [
        { mediaHash: PRIMARY, mimeType: "image/jpeg", dataBase64: btoa("aaaa") },
        { mediaHash: SECOND, mimeType: "image/jpeg", dataBase64: btoa("bbbb") },
      ],
    });
    // The pictures go through the profile's media folder and do not stay there.
    const deleted = calls.filter((c) => c.cmd === "media_file_delete").map((c) => c.args);
    expect(deleted).toEqual([...downloaded.keys()].map((name) => ({ dir: "media-101", names: [name] })));
  });

  it("asks only for what the chosen categories need and what the database lacks", async () => {
    const { call, calls } = native({
      ...base,
      read_own_profile_fallback_source: () => ({ needsDetails: true, needsPhotos: true, snapshot: JSON.stringify(snapshot) }),
    });
    await exportProfileBackup(request(["profile_details"]), call);
    expect(remoteEntries(calls).ownProfileFallback).toEqual({ details: { displayName: "Pat", aboutMe: "Hiking", age: 34, height: 180 } });
    expect(calls.some((c) => c.cmd === "media_file_download")).toBe(false);

    const none = native({ ...base, read_own_profile_fallback_source: () => ({ needsDetails: false, needsPhotos: false, snapshot: null }) });
    await exportProfileBackup(request(["profile_details", "profile_photos"]), none.call);
    expect(remoteEntries(none.calls)).toEqual({});

    const unasked = native(base);
    await exportProfileBackup(request(["settings"]), unasked.call);
    expect(unasked.calls.some((c) => c.cmd === "read_own_profile_fallback_source")).toBe(false);
  });

  it("exports without the fallback when a picture cannot be fetched", async () => {
    const { call, calls } = native({
      ...base,
      read_own_profile_fallback_source: () => ({ needsDetails: true, needsPhotos: true, snapshot: JSON.stringify(snapshot) }),
      media_file_download: () => {
        throw { kind: "Http", message: "status 404" };
      },
      media_file_delete: () => null,
    });
    await exportProfileBackup(request(["profile_details", "profile_photos"]), call);
    expect(remoteEntries(calls)).toEqual({});
    expect(calls.filter((c) => c.cmd === "export_backup_to_file")).toHaveLength(1);
  });
});
