import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    distDir: string;
  }
}

// Builds the page once per test run into a private folder, so screen tests
// load exactly what the program ships.
export default async function setup(project: TestProject) {
  const distDir = mkdtempSync(join(tmpdir(), "tovix-page-"));
  await build({
    root: join(import.meta.dirname, ".."),
    logLevel: "warn",
    build: { outDir: distDir, emptyOutDir: true },
  });
  project.provide("distDir", distDir);
  return () => rmSync(distDir, { recursive: true, force: true });
}
