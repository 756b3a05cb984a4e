import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { startArrivalCaptures } from "./arrivalCaptures";
import type { MediaRequest } from "./mediaFiles";

// Messages from the real-time channel are kept as they arrive.

let kept: MediaRequest[];
let albums: string[];
let stop: () => void;

beforeEach(() => {
  kept = [];
  albums = [];
  (globalThis as { window?: unknown }).window = new EventTarget();
  stop = startArrivalCaptures(() => "101", {
    keepMedia: (request) => kept.push(request),
    keepAlbums: (messages) => albums.push(...messages.map((m) => m.id)),
  });
});
afterEach(() => {
  stop();
  delete (globalThis as { window?: unknown }).window;
});

const arrive = (type: string, data: Record<string, unknown>) =>
  window.dispatchEvent(new CustomEvent("qv:chat-realtime-event", { detail: { type, data } }));
const message = (id: string, senderId: string, type: string, body: Record<string, unknown>) =>
  ({ id, conversationId: "101:102", senderId, type, body, sentAt: 1_700_000_000_000 });

describe("arrivals", () => {
  it.each([
    ["a photo", message("7001", "102", "Image", { url: "https://m.test/p.jpg", mediaId: "p1" }), "image:media:p1"],
    ["a voice message", message("7002", "102", "Audio", { url: "https://m.test/a.m4a" }), "audio:msg:7002"],
    ["the member's own view-limited photo", message("7003", "101", "ExpiringImage", { url: "https://m.test/e.jpg", mediaId: "e1" }), "image:media:e1"],
    ["someone else's view-limited photo", message("7004", "102", "ExpiringImage", { url: "https://m.test/e.jpg", mediaId: "e2" }), null],
    ["a text", message("7005", "102", "Text", { text: "hi" }), null],
  ])("%s", (_name, data, key) => {
    arrive("message", data);
    expect(kept.map((r) => r.key)).toEqual(key ? [key] : []);
    if (key) expect(kept[0]).toMatchObject({ messageId: data.id, conversationId: "101:102", viewOnce: false });
  });

  it("an album message has its album captured; other frames are left alone", () => {
    arrive("message", message("7006", "102", "Album", { albumId: 55, previewUrl: "https://m.test/c.jpg" }));
    arrive("typing", message("7007", "102", "Album", { albumId: 56 }));
    expect(albums).toEqual(["7006"]);
  });
});
