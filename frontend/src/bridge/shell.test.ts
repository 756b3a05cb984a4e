import { describe, expect, it } from "vitest";

import { Channel } from "./index";
import { ShellBridge, type NativeMessage } from "./shell";

function bridgeWithPosts() {
  const posts: Record<string, unknown>[] = [];
  const bridge = new ShellBridge({ post: (message) => posts.push(message) });
  return { bridge, posts };
}

describe("ShellBridge", () => {
  it("sends calls with fresh ids and channels as __CHANNEL__:N", async () => {
    const { bridge, posts } = bridgeWithPosts();
    const progress = new Channel<number>();
    void bridge.invoke("first");
    void bridge.invoke("upload", { file: "a", nested: { onProgress: progress } }, [progress]);
    expect(posts).toEqual([
      { id: 1, cmd: "first", args: {} },
      { id: 2, cmd: "upload", args: { file: "a", nested: { onProgress: `__CHANNEL__:${progress.id}` } } },
    ]);
  });

  it("settles each call by its id: values, bytes and errors as sent", async () => {
    const { bridge } = bridgeWithPosts();
    const value = bridge.invoke("a");
    const bytes = bridge.invoke("b");
    const failure = bridge.invoke("c");
    bridge.receive({ kind: "error", id: 3, error: { kind: "Http", message: "down" } });
    bridge.receive({ kind: "bytes", id: 2, base64: "AAEC/w==" });
    bridge.receive({ kind: "ok", id: 1, value: { profileId: "p" } });
    bridge.receive({ kind: "ok", id: 1, value: "second answer is ignored" });
    await expect(value).resolves.toEqual({ profileId: "p" });
    await expect(bytes).resolves.toEqual(new Uint8Array([0, 1, 2, 255]));
    await expect(failure).rejects.toEqual({ kind: "Http", message: "down" });
  });

  it("delivers channel messages in index order, holding back early ones", () => {
    const { bridge } = bridgeWithPosts();
    const channel = new Channel<string>();
    const seen: string[] = [];
    channel.onmessage = (m) => seen.push(m);
    void bridge.invoke("x", { onProgress: channel }, [channel]);
    const send = (index: number, message: string) =>
      bridge.receive({ kind: "channel", channel: channel.id, index, message } as NativeMessage);
    send(1, "b");
    expect(seen).toEqual([]);
    send(0, "a");
    send(0, "a again");
    send(3, "d");
    send(2, "c");
    expect(seen).toEqual(["a", "b", "c", "d"]);
  });

  it("forgets a channel once every call carrying it has its answer", async () => {
    const { bridge } = bridgeWithPosts();
    const channel = new Channel<string>();
    const seen: string[] = [];
    channel.onmessage = (m) => seen.push(m);
    const send = (index: number, message: string) =>
      bridge.receive({ kind: "channel", channel: channel.id, index, message } as NativeMessage);
    void bridge.invoke("x", { onProgress: channel }, [channel]);
    const failing = bridge.invoke("y", { onProgress: channel }, [channel]);
    send(0, "a");
    bridge.receive({ kind: "ok", id: 1, value: null });
    send(1, "b");
    bridge.receive({ kind: "error", id: 2, error: "failed" });
    send(2, "after both answers");
    await expect(failing).rejects.toBe("failed");
    expect(seen).toEqual(["a", "b"]);
    expect((bridge as unknown as { channels: Map<number, unknown> }).channels.size).toBe(0);
  });

  it("gives events to every handler of that name until it unlistens", () => {
    const { bridge } = bridgeWithPosts();
    const got: unknown[] = [];
    const stop = bridge.listen("auth:banned", (e) => got.push(e));
    bridge.listen("other", () => got.push("wrong"));
    bridge.receive({ kind: "event", event: "auth:banned", payload: { reason: "profile" } });
    stop();
    stop();
    bridge.receive({ kind: "event", event: "auth:banned", payload: 2 });
    expect(got).toEqual([{ event: "auth:banned", payload: { reason: "profile" } }]);
  });

  it("sends a raw body as base64 and takes large byte answers from their pick-up URL", async () => {
    const fetched: string[] = [];
    const posts: Record<string, unknown>[] = [];
    const bridge = new ShellBridge({ post: (message) => posts.push(message) }, async (url) => {
      fetched.push(url);
      if (url.endsWith("/gone")) throw new Error("404");
      return new Uint8Array([7, 8]);
    });
    void bridge.invoke("write", new Uint8Array([0, 1, 2, 255]));
    void bridge.invoke("write", new Uint8Array([9]).buffer);
    const big = bridge.invoke("media_file_read");
    const lost = bridge.invoke("media_file_read");
    expect(posts).toEqual([
      { id: 1, cmd: "write", bytes: "AAEC/w==" },
      { id: 2, cmd: "write", bytes: "CQ==" },
      { id: 3, cmd: "media_file_read", args: {} },
      { id: 4, cmd: "media_file_read", args: {} },
    ]);
    bridge.receive({ kind: "bytes", id: 3, url: "tovix://localhost/__bridge__/answer/a" });
    bridge.receive({ kind: "bytes", id: 4, url: "tovix://localhost/__bridge__/answer/gone" });
    await expect(big).resolves.toEqual(new Uint8Array([7, 8]));
    await expect(lost).rejects.toEqual("Command media_file_read answer could not be fetched");
    expect(fetched).toEqual(["tovix://localhost/__bridge__/answer/a", "tovix://localhost/__bridge__/answer/gone"]);
  });
});
