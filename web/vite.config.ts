import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The shell's web view is WebKitGTK 2.50 (Safari 18 class), so the bundle
// targets that engine family and current Chromium.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    target: ["safari18", "chrome120"],
    outDir: "dist",
    emptyOutDir: true,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Rendering the whole workbench in jsdom takes a few seconds when the
    // machine is busy; the default of 5 s then fails tests that pass.
    testTimeout: 30_000,
    setupFiles: ["src/testSetup.ts"],
  },
});
