import { defineConfig } from "vitest/config";

// The four shared library chunks the document preloads: UI library, the
// native bridge, data tools and the router. Chunk names carry a content hash,
// which stays the same for identical sources, so two builds of one tree give
// the same dist folder byte for byte.
const sharedChunks = [
  { name: "ui", test: /node_modules[\\/](react|react-dom|scheduler|@tanstack|i18next|react-i18next)[\\/]/ },
  { name: "shell", test: /[\\/]src[\\/]bridge[\\/]/ },
  { name: "data", test: /node_modules[\\/](@msgpack)[\\/]/ },
  { name: "router", test: /node_modules[\\/](react-router|cookie|set-cookie-parser)[\\/]/ },
];

// The revision the page is built from, the same the program answers: the
// native build hands it over in TOVIX_BUILD_COMMIT. A page built on its own
// names none.
const buildCommit = process.env.TOVIX_BUILD_COMMIT ?? "";

export default defineConfig({
  base: "/",
  define: {
    __TOVIX_BUILD_COMMIT__: JSON.stringify(/^[0-9a-f]{7}$/.test(buildCommit) ? buildCommit : "0000000"),
  },
  build: {
    outDir: process.env.TOVIX_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: {
      // Libraries mark client components with "use client"; a single-page
      // bundle has no server side, so the directive has no meaning here.
      onLog(level, log, handler) {
        if (log.code === "MODULE_LEVEL_DIRECTIVE") return;
        handler(level, log);
      },
      output: {
        codeSplitting: { groups: sharedChunks },
      },
    },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
    environment: "node",
    globalSetup: ["tests/build-page.ts"],
    // A loaded two-core machine runs the screens several times slower than
    // a desk does: waits are for real events, so a generous limit only
    // lengthens a failure.
    testTimeout: 90000,
    hookTimeout: 90000,
    expect: { poll: { timeout: 15000 } },
  },
});
