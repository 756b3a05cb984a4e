import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../testing/memoryStorage";
import { readCheckResult, readVersionText, UpdateClient } from "./updateClient";

describe("update check answers", () => {
  it("reads the program-update marker out of the notes", () => {
    expect(readCheckResult({ available: true, version: "2.1.0", notes: "Fixes [BINARY_REQUIRED]" }))
      .toEqual({ available: true, version: "2.1.0", requiresBinaryUpdate: true, notes: "Fixes" });
    expect(readCheckResult({ available: true, version: "2.1.0", notes: "[BINARY_REQUIRED]" }).notes).toBeNull();
    expect(readCheckResult(null)).toEqual({ available: false, version: null, requiresBinaryUpdate: false, notes: null });
  });

  it("shows a bundle version without its build part and reads the build time", () => {
    const seconds = Date.UTC(2026, 0, 1) / 1000;
    expect(readVersionText(`2.1.0-ota.7.${seconds}`)).toEqual({ shown: "2.1.0", builtAt: Date.UTC(2026, 0, 1) });
    expect(readVersionText("2.1.0-ota.7")).toEqual({ shown: "2.1.0", builtAt: null });
    expect(readVersionText("1.0.6")).toEqual({ shown: "1.0.6", builtAt: null });
  });
});

describe("update client", () => {
  let calls: string[];
  let reloads: number;
  let answers: Record<string, unknown>;
  const client = () =>
    new UpdateClient(async <T,>(cmd: string) => {
      calls.push(cmd);
      const answer = answers[cmd];
      if (answer instanceof Error) throw answer;
      return answer as T;
    }, () => reloads++);

  beforeEach(() => {
    vi.stubGlobal("localStorage", new MemoryStorage());
    calls = [];
    reloads = 0;
    answers = { "plugin:hotswap|hotswap_check": { available: true, version: "1.1.0-ota.1" }, "plugin:hotswap|hotswap_apply": "1.1.0-ota.1" };
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("with checks off does nothing and is done at once", async () => {
    const c = client();
    await c.startupCheck(false);
    await c.startupCheckDone;
    expect(calls).toEqual([]);
  });

  it("leaves an update pending for the prompt, or installs and reloads with auto-install on", async () => {
    const asked = client();
    await asked.startupCheck(true);
    expect(asked.pending.get()).toEqual({ version: "1.1.0-ota.1", notes: null });
    expect(calls).toEqual(["plugin:hotswap|hotswap_check"]);

    localStorage.setItem("hotswap-auto-update", "true");
    const auto = client();
    await auto.startupCheck(true);
    expect(auto.pending.get()).toBeNull();
    expect(reloads).toBe(1);
    expect(localStorage.getItem("hotswap-just-updated-version")).toBe("1.1.0-ota.1");
  });

  it("ignores an update that needs a new program", async () => {
    answers["plugin:hotswap|hotswap_check"] = { available: true, version: "2.0.0", notes: "[BINARY_REQUIRED]" };
    const c = client();
    await c.startupCheck(true);
    expect(c.pending.get()).toBeNull();
  });

  it("counts progress upwards only and moves to installing after the download completes", async () => {
    vi.useFakeTimers();
    let finish!: (v: string) => void;
    const c = new UpdateClient(<T,>() => new Promise<T>((resolve) => (finish = resolve as (v: string) => void)));
    const first = c.install();
    expect(c.install()).toBe(first);
    c.onProgress({ downloaded: 50, total: 100 });
    c.onProgress({ downloaded: 20 });
    expect(c.progress.get()).toEqual({ phase: "downloading", downloaded: 50, total: 100 });
    c.onLifecycle({ event: "download-complete" });
    expect(c.progress.get()).toEqual({ phase: "downloading", downloaded: 100, total: 100 });
    vi.advanceTimersByTime(250);
    expect(c.progress.get()).toEqual({ phase: "installing" });
    finish("v");
    await first;
    expect(c.progress.get()).toEqual({ phase: "done" });
  });
});
