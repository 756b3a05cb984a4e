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
  // The test runner sets NODE_ENV=test, which would give development builds
  // of the libraries; the page under test is the production build.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  // The page under test names a fixed revision, which the screens' tests expect.
  const commit = process.env.TOVIX_BUILD_COMMIT;
  process.env.TOVIX_BUILD_COMMIT = "b7a4f69";
  await build({
    root: join(import.meta.dirname, ".."),
    logLevel: "warn",
    build: { outDir: distDir, emptyOutDir: true },
  }).finally(() => {
    process.env.NODE_ENV = nodeEnv;
    if (commit === undefined) delete process.env.TOVIX_BUILD_COMMIT;
    else process.env.TOVIX_BUILD_COMMIT = commit;
  });
  project.provide("distDir", distDir);
  return () => rmSync(distDir, { recursive: true, force: true });
}
