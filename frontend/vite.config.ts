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

export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.TOVIX_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        codeSplitting: { groups: sharedChunks },
      },
    },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
    environment: "node",
    globalSetup: ["tests/build-page.ts"],
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
