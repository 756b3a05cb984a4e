import { afterEach, describe, expect, it, vi } from "vitest";
import { decodeBase64 } from "../bridge/shell";
import { exportLogs } from "./logExport";

afterEach(() => vi.unstubAllGlobals());

describe("exportLogs", () => {
  it("names the operating system and the web runtime outside the shell", async () => {
    vi.stubGlobal("navigator", { language: "de-DE", userAgent: "page test" });
    const calls: { command: string; args?: Record<string, unknown> }[] = [];
    const call = async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push({ command, args });
      return undefined as T;
    };
    const name = await exportLogs(call, "main", new Date("2026-03-04T05:06:07.890Z"));
    expect(name).toBe("tovix-logs-2026-03-04T05-06-07.json");
    expect(calls.map((c) => c.command)).toEqual(["plugin:fs|mkdir", "plugin:fs|write_file"]);
    const record = JSON.parse(new TextDecoder().decode(decodeBase64(calls[1].args!.data as string)));
    expect(record).toMatchObject({ platform: "linux-web", runtime: "web", otaChannel: "main", locale: "de-DE" });
  });
});
