import { defineConfig, type Plugin } from "vitest/config";

// The page and its files share one origin; the stylesheet needs no CORS
// request (and a module script is fetched in CORS mode anyway).
function sameOriginAssets(): Plugin {
  return {
    name: "same-origin-assets",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: (html) => html.replace(/\s+crossorigin(?=[\s>])/g, ""),
    },
  };
}

export default defineConfig({
  plugins: [sameOriginAssets()],
  // The application's development mode loads the pages from here.
  server: { port: 1420, strictPort: true },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    cssCodeSplit: false,
    // The wordmark must stay a file of its own (the stylesheet names it).
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        // The one stylesheet is named after the page, like the script.
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    // A document that is never painted has no animation frames: the page then draws each
    // state as it comes. Tests of the frame-by-frame drawing give the page a frame clock.
    environmentOptions: { jsdom: { pretendToBeVisual: false } },
    include: ["tests/**/*.test.ts"],
  },
});
