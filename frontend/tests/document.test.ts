import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, inject, it } from "vitest";

const html = readFileSync(join(inject("distDir"), "index.html"), "utf8");

// Tags that load or run something, in document order.
const loaders = [...html.matchAll(/<(script|link)\b[^>]*>/g)]
  .map((m) => m[0])
  .filter((tag) => tag.startsWith("<script") || /rel="(modulepreload|stylesheet)"/.test(tag));

describe("built document", () => {
  it("loads the engine check first, then the module, preloads and style, and the notice script last", () => {
    expect(loaders[0]).toContain('src="/webview-check.js"');
    expect(loaders[1]).toMatch(/type="module".*src="\/assets\/index-[\w-]+\.js"/);
    // Between them: module preloads of the four shared library chunks (the bundler may add its
    // own small runtime chunk), then the one style sheet.
    const preloads = loaders.slice(2, -2);
    for (const tag of preloads) expect(tag).toMatch(/rel="modulepreload"/);
    const preloaded = preloads.map((tag) => /href="\/assets\/([a-z-]+)-[\w-]+\.js"/.exec(tag)?.[1]);
    const shared = ["data", "router", "shell", "ui"];
    expect(preloaded.filter((name) => shared.includes(name ?? "")).sort()).toEqual(shared);
    expect(preloaded.filter((name) => !shared.includes(name ?? ""))).toEqual(preloaded.length > 4 ? ["rolldown-runtime"] : []);
    expect(loaders.at(-2)).toMatch(/rel="stylesheet".*href="\/assets\/index-[\w-]+\.css"/);
    expect(loaders.at(-1)).toContain('src="/webview-notice.js"');
    expect(html.indexOf('id="app"')).toBeLessThan(html.indexOf('src="/webview-notice.js"'));
  });

  it("has no inline script", () => {
    const scripts = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [tag, body] of scripts) {
      expect(tag).toMatch(/\bsrc="/);
      expect(body.trim()).toBe("");
    }
  });
});
