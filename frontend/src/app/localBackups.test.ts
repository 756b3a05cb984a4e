import { describe, expect, it } from "vitest";
import { stageBackupFile, STAGING_CHUNK_BYTES } from "./localBackups";

// The program's file commands over one in-memory cache folder, as the access
// table lets the page use them there.
function cacheFolder(options: { failWriteAt?: number } = {}) {
  const files = new Map<string, Uint8Array[]>();
  const open = new Map<number, string>();
  const writes: number[] = [];
  let nextRid = 1;
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    const path = args.path as string;
    switch (command) {
      case "plugin:fs|mkdir": return null as T;
      case "plugin:fs|open": files.set(path, []); open.set(nextRid, path); return nextRid++ as T;
      case "plugin:fs|write": {
        const data = args.data as number[];
        if (options.failWriteAt === writes.length) throw new Error("No space left on device");
        writes.push(data.length);
        files.get(open.get(args.rid as number)!)!.push(Uint8Array.from(data));
        return data.length as T;
      }
      case "plugin:resources|close": open.delete(args.rid as number); return null as T;
      case "plugin:fs|remove": files.delete(path); return null as T;
      case "plugin:path|resolve_directory": return "/home/m/.cache/tovix" as T;
      case "plugin:path|join": return (args.paths as string[]).join("/") as T;
      default: throw new Error(`unexpected ${command}`);
    }
  };
  return { call, files, open, writes };
}

describe("a dropped backup", () => {
  it("is copied into the staging folder in 8 MiB pieces, telling the bytes copied, and answers the copy's path", async () => {
    const folder = cacheFolder();
    const bytes = new Uint8Array(STAGING_CHUNK_BYTES * 2 + 5).map((_, i) => i % 251);
    const copied: number[] = [];
    const { path } = await stageBackupFile(new Blob([bytes]), (done) => copied.push(done), folder.call);
    expect(path).toMatch(/^\/home\/m\/\.cache\/tovix\/backup-tmp\/import-[0-9a-f-]{36}\.zip$/);
    expect(folder.writes).toEqual([STAGING_CHUNK_BYTES, STAGING_CHUNK_BYTES, 5]);
    expect(copied).toEqual([STAGING_CHUNK_BYTES, STAGING_CHUNK_BYTES * 2, STAGING_CHUNK_BYTES * 2 + 5]);
    const [[, pieces]] = [...folder.files];
    expect(Buffer.concat(pieces).equals(Buffer.from(bytes))).toBe(true);
    expect(folder.open.size).toBe(0);
  });

  it("leaves nothing behind when the copy fails", async () => {
    const folder = cacheFolder({ failWriteAt: 1 });
    await expect(stageBackupFile(new Blob([new Uint8Array(STAGING_CHUNK_BYTES + 1)]), undefined, folder.call)).rejects.toThrow("No space left on device");
    expect(folder.files.size).toBe(0);
    expect(folder.open.size).toBe(0);
  });

  it("is removed afterwards by its own name, also when removing fails", async () => {
    const folder = cacheFolder();
    const staged = await stageBackupFile(new Blob([new Uint8Array(3)]), undefined, folder.call);
    const [name] = folder.files.keys();
    expect(name).toMatch(/^backup-tmp\/import-[0-9a-f-]{36}\.zip$/);
    await staged.remove();
    expect(folder.files.size).toBe(0);
    const failing = await stageBackupFile(new Blob([new Uint8Array(3)]), undefined, async <T,>(command: string, args?: Record<string, unknown>) => {
      if (command === "plugin:fs|remove") throw new Error("busy");
      return folder.call<T>(command, args);
    });
    await expect(failing.remove()).resolves.toBeUndefined();
  });
});
