import { describe, expect, it } from "vitest";
import { openPage, shareBrowser, signedIn } from "./harness";

const shared = shareBrowser();

describe("crash overlay and engine notice", () => {
  it("lists an uncaught error once, ignores the ResizeObserver warning and quiet rejections", async () => {
    const t = await openPage(shared.browser, shared.origin, "/", signedIn);
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await t.page.evaluate(() => {
      const fail = () => setTimeout(() => {
        throw new Error("boom");
      });
      window.dispatchEvent(new ErrorEvent("error", { message: "ResizeObserver loop completed with undelivered notifications." }));
      void Promise.reject(new DOMException("stopped", "AbortError"));
      // Same title and detail twice: one entry.
      const e = new Error("twice");
      window.dispatchEvent(new ErrorEvent("error", { message: e.message, error: e }));
      window.dispatchEvent(new ErrorEvent("error", { message: e.message, error: e }));
      fail();
    });
    await t.page.locator("#crash-overlay .crash-entry").nth(1).waitFor();
    await t.page.waitForTimeout(200);
    const entries = await t.crashEntries();
    expect(entries).toHaveLength(2);
    expect(entries[0]).toMatch(/^Uncaught error: twice/);
    expect(entries[1]).toMatch(/^Uncaught error: (Uncaught Error: )?boom/);
    expect(await t.page.getByRole("heading", { name: "Browse" }).isVisible()).toBe(true);
    await t.context.close();
  });

  it("shows the engine notice with the Linux hint and the engine version, and continues", async () => {
    const t = await openPage(shared.browser, shared.origin, "/", {
      ...signedIn,
      before: `const supports = CSS.supports.bind(CSS);
               CSS.supports = (...a) => (String(a.join(" ")).includes("color-mix") ? false : supports(...a));`,
    });
    const notice = t.page.locator("#webview-too-old");
    await notice.getByRole("heading", { name: "Your system WebView is too old" }).waitFor();
    expect(await notice.locator('[data-platform="linux"]').isVisible()).toBe(true);
    expect(await notice.locator('[data-platform="windows"]').isVisible()).toBe(false);
    await expect.poll(() => t.page.locator("#wv-found").textContent()).toBe("Found: WebKitGTK 2.50.6");
    await notice.getByRole("button", { name: "Continue anyway" }).click();
    await notice.waitFor({ state: "hidden" });
    await t.screenshot("engine-notice-dismissed");
    await t.context.close();
  });

  it("asks the engine version through the shell's own bridge when the bundle never runs", async () => {
    const t = await openPage(shared.browser, shared.origin, "/", {
      noShell: true,
      abort: "**/assets/*.js",
      // Only what the shell injects: the posting global; answers come back through __TOVIX_BRIDGE__.receive.
      before: `const supports = CSS.supports.bind(CSS);
               CSS.supports = (...a) => (String(a.join(" ")).includes("color-mix") ? false : supports(...a));
               Object.defineProperty(window, "__TOVIX_IPC__", { value: Object.freeze({ post(m) {
                 if (m.cmd === "webview_version") setTimeout(() => window.__TOVIX_BRIDGE__ && window.__TOVIX_BRIDGE__.receive({ kind: "ok", id: m.id, value: "2.50.6" }), 10);
               } }) });`,
    });
    await t.page.locator("#webview-too-old").getByRole("heading", { name: "Your system WebView is too old" }).waitFor();
    await expect.poll(() => t.page.locator("#wv-found").textContent()).toBe("Found: WebKitGTK 2.50.6");
    await t.context.close();
  });
});
