import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { encode } from "@msgpack/msgpack";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { baseRoutes, checkedPages, type PageOptions } from "./harness";

const { open } = checkedPages();
// Canvas work in a busy browser can take a while.
const patient = { timeout: 15_000 };

// A 1 x 1 PNG: what the fake sanitiser answers; the tests look at what it was given.
const TINY_PNG = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
const sanitized = Array.from(encode({ body: TINY_PNG, contentType: "image/png" }));

const album = { id: 5, name: "Trip", cover: null, videoCount: 0, imageCount: 0 };
const albumPage: PageOptions = {
  fake: {
    authState: "1001",
    routes: {
      ...baseRoutes,
      "GET /me/albums": { status: 200, body: { items: [album] } },
      "GET /albums/5": { status: 200, body: { id: 5, name: "Trip", items: [] } },
      "GET /albums/5/shares": { status: 200, body: { profileIds: [] } },
      "GET /me/entitlements": { status: 200, body: { items: [] } },
      "POST /albums/5/items": { status: 200, body: { id: 77 } },
    },
    answers: { sanitize_upload_media: sanitized },
  },
};

/**
 * Picks a 400 x 300 PNG drawn in the page: red in its top-left quarter, blue
 * elsewhere, so turns and flips show in where the red ends up.
 */
async function pickQuarterPhoto(page: Page, label: string): Promise<void> {
  await page.getByLabel(label).waitFor({ state: "attached" });
  await page.evaluate(async (name) => {
    const canvas = document.createElement("canvas");
    canvas.width = 400;
    canvas.height = 300;
    const c = canvas.getContext("2d")!;
    c.fillStyle = "#0000ff";
    c.fillRect(0, 0, 400, 300);
    c.fillStyle = "#ff0000";
    c.fillRect(0, 0, 200, 150);
    const blob = await new Promise<Blob>((resolve) => canvas.toBlob((b) => resolve(b!), "image/png"));
    (window as unknown as { __picked: Uint8Array }).__picked = new Uint8Array(await blob.arrayBuffer());
    const input = document.querySelector<HTMLInputElement>(`input[type=file][aria-label="${name}"]`)!;
    const transfer = new DataTransfer();
    transfer.items.add(new File([blob], "quarter.png", { type: "image/png" }));
    input.files = transfer.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }, label);
}

/** The bytes and type of the last upload the service was asked for on this path. */
async function lastUpload(page: Page, path: string): Promise<{ body: number[]; contentType: string | undefined } | null> {
  return page.evaluate((wanted) => {
    const calls = (window as unknown as { __fake: { calls: { cmd: string; args: { method?: string; path?: string; body?: number[]; contentType?: string } }[] } }).__fake.calls;
    const upload = calls.filter((c) => c.cmd === "request" && c.args.method === "POST" && c.args.path?.split("?")[0] === `/api/v1${wanted}`).at(-1);
    return upload ? { body: upload.args.body ?? [], contentType: upload.args.contentType } : null;
  }, path);
}

const sanitiserCalls = async (t: { calls(): Promise<{ cmd: string }[]> }) => (await t.calls()).filter((c) => c.cmd === "sanitize_upload_media").length;

/** The picture last uploaded into the album: its size and the colour near each corner. */
async function uploadedPicture(page: Page) {
  const upload = await lastUpload(page, "/albums/5/items");
  if (!upload) return null;
  return page.evaluate(async ({ body, contentType }) => {
    const bytes = new Uint8Array(body);
    const bitmap = await createImageBitmap(new Blob([bytes as BlobPart]));
    const canvas = document.createElement("canvas");
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const c = canvas.getContext("2d")!;
    c.drawImage(bitmap, 0, 0);
    const colour = (x: number, y: number) => {
      const [r, , b] = c.getImageData(x, y, 1, 1).data;
      return r > 200 && b < 60 ? "red" : b > 200 && r < 60 ? "blue" : "other";
    };
    const w = bitmap.width;
    const h = bitmap.height;
    return {
      width: w, height: h, contentType, type: bytes[1] === 0x50 ? "png" : "other",
      corners: [colour(5, 5), colour(w - 5, 5), colour(5, h - 5), colour(w - 5, h - 5)],
    };
  }, upload);
}

describe("the photo editor", () => {
  it("turns and mirrors the photo before it is uploaded, and the album gets the redrawn picture itself", async () => {
    const t = await open("/chat/albums/5", albumPage);
    await pickQuarterPhoto(t.page, "Add photos or videos");
    const editor = t.page.getByRole("dialog", { name: "Edit photo" });
    await editor.getByText("400 × 300 pixels").waitFor();
    await editor.getByRole("button", { name: "Rotate" }).click();
    await editor.getByText("300 × 400 pixels").waitFor();
    // The preview shows the turned picture.
    await expect.poll(() => editor.locator("img.photo-editor-picture").evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight]), patient).toEqual([300, 400]);
    await editor.getByRole("button", { name: "Mirror" }).click();
    await t.screenshot("photo-editor");
    await editor.getByRole("button", { name: "Upload" }).click();
    // The red quarter went from top left to top right with the turn, and back to the left with the mirror.
    await expect.poll(() => uploadedPicture(t.page), patient).toMatchObject({
      width: 300, height: 400, contentType: "image/png", type: "png", corners: ["red", "blue", "blue", "blue"],
    });
    expect(await sanitiserCalls(t)).toBe(0);
  });

  it("crops with the keyboard, keeps the selection at least 150 pixels, and cancelling uploads nothing", async () => {
    const t = await open("/chat/albums/5", albumPage);
    await pickQuarterPhoto(t.page, "Add photos or videos");
    const editor = t.page.getByRole("dialog", { name: "Edit photo" });
    const corner = editor.getByRole("button", { name: "Bottom right corner" });
    await corner.focus();
    // Shift and an arrow move an edge by a tenth of the picture's side.
    await t.page.keyboard.press("Shift+ArrowLeft");
    await t.page.keyboard.press("Shift+ArrowLeft");
    await t.page.keyboard.press("Shift+ArrowUp");
    await editor.getByText("320 × 270 pixels").waitFor();
    for (let i = 0; i < 10; i++) await t.page.keyboard.press("Shift+ArrowUp");
    await editor.getByText("320 × 150 pixels").waitFor();
    // The whole selection moves with the arrows too.
    await editor.getByRole("group", { name: /Selection/ }).focus();
    await t.page.keyboard.press("Shift+ArrowRight");
    expect(await editor.locator(".crop-box").getAttribute("data-crop")).toBe("40,0,320,150");
    // Dragging a corner with the pointer: screen pixels scale to the picture's.
    const box = (await corner.boundingBox())!;
    const shownWidth = await editor.locator("img.photo-editor-picture").evaluate((img: HTMLImageElement) => img.clientWidth);
    await t.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await t.page.mouse.down();
    await t.page.mouse.move(box.x + box.width / 2 - shownWidth / 8, box.y + box.height / 2 + 400, { steps: 5 });
    await t.page.mouse.up();
    // A quarter of the picture's width off the right edge; the bottom stops at the picture's.
    await editor.getByText(/^2[6-7]\d × 300 pixels$/).waitFor();
    expect((await editor.locator(".crop-box").getAttribute("data-crop"))?.split(",").slice(0, 2)).toEqual(["40", "0"]);
    const [, , width, height] = (await editor.locator(".crop-box").getAttribute("data-crop"))!.split(",").map(Number);
    await editor.getByRole("button", { name: "Upload" }).click();
    await expect.poll(async () => (await uploadedPicture(t.page))?.width, patient).toBe(width);
    expect((await uploadedPicture(t.page))?.height).toBe(height);
    const uploads = async () => (await t.calls()).filter((c) => c.cmd === "request" && String((c.args as { path: string }).path).includes("/albums/5/items")).length;

    await pickQuarterPhoto(t.page, "Add photos or videos");
    await t.page.getByRole("dialog", { name: "Edit photo" }).getByRole("button", { name: "Cancel" }).click();
    await t.page.getByRole("dialog", { name: "Edit photo" }).waitFor({ state: "detached" });
    expect(await uploads()).toBe(1);
  });

  it("an untouched photo goes into the album exactly as it was picked", async () => {
    const t = await open("/chat/albums/5", albumPage);
    await pickQuarterPhoto(t.page, "Add photos or videos");
    const editor = t.page.getByRole("dialog", { name: "Edit photo" });
    // Four turns come back to the start: nothing to redraw.
    for (let i = 0; i < 4; i++) await editor.getByRole("button", { name: "Rotate" }).click();
    await editor.getByText("400 × 300 pixels").waitFor();
    await editor.getByRole("button", { name: "Upload" }).click();
    await expect.poll(() => lastUpload(t.page, "/albums/5/items"), patient).not.toBeNull();
    const picked = await t.page.evaluate(() => Array.from((window as unknown as { __picked: Uint8Array }).__picked));
    expect(await lastUpload(t.page, "/albums/5/items")).toEqual({ body: picked, contentType: "image/png" });
    expect(await sanitiserCalls(t)).toBe(0);
  });
});

// An animated GIF of three frames, as a member picks one.
function animatedGif(): Buffer {
  const dir = mkdtempSync(join(tmpdir(), "tovix-gif-"));
  try {
    const file = join(dir, "wave.gif");
    execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=3:duration=1", "-loop", "0", file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Hands bytes to the file input with this accessible name, as a pick would. */
async function pickBytes(page: Page, label: string, name: string, type: string, bytes: Buffer): Promise<void> {
  await page.getByLabel(label, { exact: true }).waitFor({ state: "attached" });
  await page.evaluate(({ label, name, type, data }) => {
    const input = document.querySelector<HTMLInputElement>(`input[type=file][aria-label="${label}"]`)!;
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(data)], name, { type }));
    input.files = transfer.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }, { label, name, type, data: Array.from(bytes) });
}

describe("which photos the page sanitises", () => {
  const gif = animatedGif();
  const chatRoutes = {
    ...baseRoutes,
    "GET /conversations": { status: 200, body: { items: [{
      id: "1001:77", participants: [{ profileId: "1001", displayName: "Me" }, { profileId: "77", displayName: "Alex" }],
      lastActivityAt: 1_700_000_000_000, unreadCount: 0, lastMessage: null,
    }], total: 1, nextCursor: null } },
    "GET /conversations/1001%3A77/messages": { status: 200, body: { items: [], hasMore: false } },
    // The sent message shows the answer's picture, here one the page's policy lets in.
    "POST /media/chat": { status: 200, body: { mediaId: "m1", url: `data:image/png;base64,${Buffer.from(TINY_PNG).toString("base64")}`, hash: "ab".repeat(16) } },
    "GET /me/media": { status: 200, body: { items: [] } },
    "PUT /me/media/m1": { status: 204 },
    "GET /me/entitlements": { status: 200, body: { items: [] } },
  };
  const chatPage: PageOptions = { sql: true, fake: { authState: "1001", routes: chatRoutes, answers: { sanitize_upload_media: sanitized } } };

  it("a chat photo, untouched in the editor, and a drawer photo reach the service byte for byte as picked", async () => {
    const t = await open("/chat", chatPage);
    await t.page.getByRole("link", { name: /Alex/ }).click();
    await pickBytes(t.page, "Photo or video", "wave.gif", "image/gif", gif);
    const editor = t.page.getByRole("dialog", { name: "Edit photo" });
    await editor.getByText("32 × 24 pixels").waitFor();
    await editor.getByRole("button", { name: "Send" }).click();
    await expect.poll(() => lastUpload(t.page, "/media/chat"), patient).toEqual({ body: Array.from(gif), contentType: "image/gif" });

    await t.page.getByRole("button", { name: "Drawer" }).click();
    const before = (await t.calls()).length;
    await pickBytes(t.page, "Add to drawer", "keep.gif", "image/gif", gif);
    await expect.poll(async () => (await t.calls()).slice(before).some((c) => c.cmd === "request" && (c.args as { path: string }).path.startsWith("/api/v1/media/chat")), patient).toBe(true);
    expect(await lastUpload(t.page, "/media/chat")).toEqual({ body: Array.from(gif), contentType: "image/gif" });
    expect(await sanitiserCalls(t)).toBe(0);
  });

  it("a profile photo goes through the sanitiser, and the service gets its answer", async () => {
    const t = await open("/settings/profile-media", {
      fake: {
        authState: "1001",
        routes: {
          ...baseRoutes,
          "GET /me/profile/media": { status: 200, body: { items: [] } },
          "POST /media/profile": { status: 200, body: { hash: "cd".repeat(16) } },
          "PUT /me/profile/media": { status: 204 },
        },
        answers: { sanitize_upload_media: sanitized },
      },
    });
    await pickBytes(t.page, "Add photos or videos", "wave.gif", "image/gif", gif);
    await expect.poll(() => lastUpload(t.page, "/media/profile"), patient).toEqual({ body: Array.from(TINY_PNG), contentType: "image/png" });
    const [sent] = (await t.calls()).filter((c) => c.cmd === "sanitize_upload_media");
    expect(Array.from(sent.args as Uint8Array)).toEqual(Array.from(gif));
  });
});

function webm(seconds: number): Buffer {
  const dir = mkdtempSync(join(tmpdir(), "tovix-strip-"));
  try {
    const file = join(dir, "clip.webm");
    execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", `testsrc=size=160x120:rate=4:duration=${seconds}`,
      "-c:v", "libvpx", "-b:v", "100k", "-g", "4", "-deadline", "realtime", "-cpu-used", "8", file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("the trim editor's strip", () => {
  it("draws 96 px JPEG thumbnails near the view first, shows three limits of a long video, and follows the selection", async () => {
    const probe = { durationMs: 30_000, keyframesMs: [], width: 160, height: 120, compatible: true, container: "matroska" };
    const t = await open("/chat/1001:77", {
      fake: {
        authState: "1001",
        routes: { ...baseRoutes, "GET /me/entitlements": { status: 200, body: { items: [{ key: "chat.video.maxDurationMs", limit: 3_000 }] } } },
        answers: { video_trim_points: probe },
      },
      // What the page asks the engine's encoder for, and which object URLs it lets go.
      before: `window.__encoded = []; window.__revoked = [];
        const toBlob = HTMLCanvasElement.prototype.toBlob;
        HTMLCanvasElement.prototype.toBlob = function (cb, type, quality) { window.__encoded.push([this.width, this.height, type, quality]); return toBlob.call(this, cb, type, quality); };
        const revoke = URL.revokeObjectURL;
        URL.revokeObjectURL = (url) => { window.__revoked.push(url); revoke(url); };`,
    });
    await t.page.getByLabel("Photo or video").setInputFiles({ name: "clip.webm", mimeType: "video/webm", buffer: webm(30) });
    const editor = t.page.getByRole("dialog", { name: "Choose the part to send" });
    await editor.getByText("3.0 s (max.)").waitFor();
    const strip = editor.locator(".trim-strip");
    expect(await strip.getAttribute("data-span-ms")).toBe("9000");

    const thumbs = () => strip.locator("img.trim-thumb").evaluateAll((imgs: HTMLImageElement[]) =>
      imgs.map((img) => ({ index: Number(img.dataset.index), height: img.naturalHeight, width: img.naturalWidth, src: img.src })));
    await expect.poll(async () => (await thumbs()).length, patient).toBeGreaterThanOrEqual(4);
    const first = await thumbs();
    await t.screenshot("trim-editor");
    // A 4:3 video: 128 x 96 thumbnails, 9 s over the strip's width; only those near the view are drawn.
    expect(first.every((th) => th.height === 96 && th.width === 128)).toBe(true);
    const width = await strip.evaluate((el) => el.clientWidth);
    const tileMs = (9_000 * 128) / width;
    const lastNearView = Math.ceil(9_000 / tileMs) - 1 + 4;
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    expect(Math.max(...(await thumbs()).map((th) => th.index))).toBeLessThanOrEqual(lastNearView);
    const encoded = await t.page.evaluate(() => (window as unknown as { __encoded: unknown[] }).__encoded);
    expect(encoded.length).toBeGreaterThanOrEqual(4);
    expect(new Set(encoded.map((e) => JSON.stringify(e)))).toEqual(new Set([JSON.stringify([128, 96, "image/jpeg", 0.7])]));

    // Moving the start far on brings the view, and the thumbnails there, along.
    await editor.getByLabel("Start").fill("25000");
    // The end keeps the shortest selection.
    await editor.getByText("1.0 s", { exact: true }).waitFor();
    await expect.poll(() => strip.evaluate((el) => el.scrollLeft), patient).toBeGreaterThan(0);
    const farIndex = Math.floor(25_000 / tileMs);
    await expect.poll(async () => (await thumbs()).some((th) => th.index >= farIndex), patient).toBe(true);

    // Closing the editor releases the thumbnails.
    const urls = (await thumbs()).map((th) => th.src);
    await editor.getByRole("button", { name: "Cancel" }).click();
    await editor.waitFor({ state: "detached" });
    const revoked = await t.page.evaluate(() => (window as unknown as { __revoked: string[] }).__revoked);
    expect(urls.filter((url) => !revoked.includes(url))).toEqual([]);
  });
});

describe("the verification selfie", () => {
  const selfieRoutes = (answers: { status: number; body: unknown }[]) => ({
    fake: {
      authState: "1001",
      routes: {
        ...baseRoutes,
        "GET /me/verification": { status: 200, body: {} },
        "POST /me/verification/pose": { status: 200, body: { id: "hand_on_chin", description: "Put one hand on your chin." } },
        "POST /me/verification": answers,
      },
      answers: { sanitize_upload_media: sanitized },
    },
  });
  const problem = (status: number, code: string, extra: Record<string, unknown> = {}) => ({ status, body: { code, title: code, ...extra } });

  it("is reached from the account settings, sends a sanitised selfie with consent and shows each problem's text", async () => {
    const t = await open("/settings/account", selfieRoutes([
      problem(409, "profile_photo_required", { reason: "face" }),
      problem(429, "rate_limited"),
      { status: 200, body: { state: "pending" } },
    ]));
    await t.page.getByRole("link", { name: "Photo verification" }).click();
    await t.page.getByText("Your photos aren't verified yet.").waitFor();
    await t.page.getByRole("button", { name: "Start" }).click();
    await t.page.getByText("Put one hand on your chin.").waitFor();
    await pickQuarterPhoto(t.page, "Choose a photo");
    const send = t.page.getByRole("button", { name: "Send selfie" });
    // Nothing goes before the member agrees to the comparison.
    expect(await send.isDisabled()).toBe(true);
    await t.page.getByRole("checkbox").check();

    await send.click();
    await t.page.getByText("Add a profile photo that shows your face first, then take the selfie.").waitFor();
    expect(await t.page.getByRole("link", { name: "Add a profile photo" }).getAttribute("href")).toBe("/settings/profile-media");
    await send.click();
    await t.page.getByText("You've tried a few times today. Please try again tomorrow.").waitFor();
    await send.click();
    await t.page.getByText("Your selfie is being checked.").waitFor();

    const calls = await t.calls();
    const posts = calls.filter((c) => c.cmd === "request" && (c.args as { method: string; path: string }).method === "POST"
      && /\/me\/verification(\?|$)/.test((c.args as { path: string }).path));
    expect(posts).toHaveLength(3);
    const last = posts[2].args as { path: string; body: number[]; headers?: Record<string, string>; contentType?: string };
    expect(last.path).toMatch(/[?&]consent=true(&|$)/);
    // The sanitiser's answer is what was sent, not the picked file.
    expect(last.body).toEqual(Array.from(TINY_PNG));
    expect(calls.filter((c) => c.cmd === "sanitize_upload_media")).toHaveLength(3);
  });

  it("a conflict loads the state again instead of showing an error", async () => {
    const t = await open("/settings/account/verification", selfieRoutes([problem(409, "conflict")]));
    await t.page.getByRole("button", { name: "Start" }).click();
    await pickQuarterPhoto(t.page, "Choose a photo");
    await t.page.getByRole("checkbox").check();
    const reads = async () => (await t.calls()).filter((c) => c.cmd === "request" && (c.args as { method: string; path: string }).method === "GET"
      && (c.args as { path: string }).path.endsWith("/me/verification")).length;
    const before = await reads();
    await t.page.getByRole("button", { name: "Send selfie" }).click();
    await expect.poll(reads, patient).toBeGreaterThan(before);
    expect(await t.page.getByRole("alert").count()).toBe(0);
  });
});
