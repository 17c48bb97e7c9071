// @vitest-environment node
// The built page: its five files, its one inline script and what that script does.

import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { JSDOM } from "jsdom";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";

const PAGES = join(__dirname, "..");

function files(dir: string, base = dir): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path, base) : [relative(base, path)];
  });
}

function inlineScripts(html: string): string[] {
  const doc = new JSDOM(html).window.document;
  return Array.from(doc.querySelectorAll("script:not([src])")).map((s) => s.textContent ?? "");
}

describe("built page", () => {
  let out: string;
  let html: string;
  let listed: string[];

  beforeAll(async () => {
    out = mkdtempSync(join(tmpdir(), "pages-dist-"));
    await build({
      root: PAGES,
      configFile: join(PAGES, "vite.config.ts"),
      logLevel: "silent",
      build: { outDir: out, emptyOutDir: true },
    });
    html = readFileSync(join(out, "index.html"), "utf8");
    listed = files(out).sort();
  }, 60_000);

  afterAll(() => rmSync(out, { recursive: true, force: true }));

  it("is exactly five files with tagged names", () => {
    expect(listed).toHaveLength(5);
    const patterns = [
      /^assets\/index-[\w-]{8}\.css$/,
      /^assets\/index-[\w-]{8}\.js$/,
      /^assets\/tessmerel-wordmark-mono-ink-[\w-]{8}\.svg$/,
      /^index\.html$/,
      /^tessmerel\.ico$/,
    ];
    for (const pattern of patterns) expect(listed.filter((name) => pattern.test(name))).toHaveLength(1);
  });

  it("has one inline script, before the script module and the stylesheet, and no inline handlers", () => {
    const doc = new JSDOM(html).window.document;
    const head = Array.from(doc.head.children);
    const scripts = doc.querySelectorAll("script");
    expect(scripts).toHaveLength(2);
    expect(inlineScripts(html)).toHaveLength(1);
    const inline = head.findIndex((el) => el.tagName === "SCRIPT" && !el.hasAttribute("src"));
    const module = head.findIndex((el) => el.tagName === "SCRIPT" && el.getAttribute("type") === "module");
    const sheet = head.findIndex((el) => el.tagName === "LINK" && el.getAttribute("rel") === "stylesheet");
    expect(inline).toBeGreaterThanOrEqual(0);
    expect(inline).toBeLessThan(module);
    expect(module).toBeLessThan(sheet);
    expect(doc.querySelector("script[type=module]")?.getAttribute("src")).toMatch(/^\/assets\/index-[\w-]{8}\.js$/);
    expect(doc.querySelector("link[rel=stylesheet]")?.getAttribute("href")).toMatch(/^\/assets\/index-[\w-]{8}\.css$/);
    expect(/\son[a-z]+\s*=/i.test(html)).toBe(false);
    expect(doc.querySelector("link[rel=modulepreload]")).toBeNull();
  });

  it("carries the document's fixed attributes", () => {
    const doc = new JSDOM(html).window.document;
    expect(doc.documentElement.getAttribute("lang")).toBe("en");
    expect(doc.documentElement.getAttribute("data-ds-theme")).toBe("indigo");
    expect(doc.title).toBe("Tessmerel");
    expect(doc.querySelector('meta[name="referrer"]')?.getAttribute("content")).toBe("no-referrer");
    expect(doc.querySelector('meta[name="color-scheme"]')?.getAttribute("content")).toBe("dark light");
    expect(doc.querySelector('link[rel="icon"]')?.getAttribute("href")).toBe("/tessmerel.ico");
    expect(doc.body.className).toBe("ds-root");
    expect(doc.querySelector("body > #root")).not.toBeNull();
  });

  it("the stylesheet names the wordmark; the icon holds 16, 32 and 48 px images", () => {
    const css = listed.find((name) => name.endsWith(".css"))!;
    const svg = listed.find((name) => name.endsWith(".svg"))!;
    expect(readFileSync(join(out, css), "utf8")).toContain(`/${svg}`);
    const ico = readFileSync(join(out, "tessmerel.ico"));
    expect([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)]).toEqual([0, 1, 3]);
    const sizes = [0, 1, 2].map((i) => ico[6 + 16 * i]);
    expect(sizes.sort((a, b) => a - b)).toEqual([16, 32, 48]);
  });
});

describe("theme boot script", () => {
  const source = inlineScripts(readFileSync(join(PAGES, "index.html"), "utf8"))[0];

  function run(stored: string | null | "throws", light: boolean | "none"): string | null {
    const dom = new JSDOM('<!doctype html><html data-ds-theme="indigo"><head></head><body></body></html>', {
      url: "https://shell.invalid/index.html",
      runScripts: "outside-only",
    });
    const win = dom.window;
    if (stored === "throws") {
      Object.defineProperty(win, "localStorage", {
        get() {
          throw new win.DOMException("denied", "SecurityError");
        },
      });
    } else if (stored !== null) {
      win.localStorage.setItem("tessmerel.desktop.theme", stored);
    }
    if (light !== "none") {
      win.matchMedia = ((query: string) => ({
        matches: light && query === "(prefers-color-scheme: light)",
      })) as unknown as typeof win.matchMedia;
    }
    win.eval(source);
    return win.document.documentElement.getAttribute("data-ds-theme");
  }

  it.each([
    ["graphite", false, "graphite"],
    ["paper", false, "paper"],
    ["dark-indigo", true, "dark-indigo"],
    ["dark", true, "paper"],
    ["dark", false, "indigo"],
    [null, true, "paper"],
    ["throws", true, "paper"],
    [null, "none", "indigo"],
  ] as const)("stored %s, system light %s → %s", (stored, light, expected) => {
    expect(run(stored, light)).toBe(expected);
  });
});
