import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { catalog, t } from "../src/catalog";
import { I18n, REGISTRY_KEY, interpolate, sharedI18n } from "../src/i18n";

describe("catalog texts", () => {
  it("fills named placeholders and the product, command and site everywhere", () => {
    expect(t("welcome.existingCli", { version: "1.2.3", method: "npm" })).toBe(
      "Found tessmerel 1.2.3 (npm). The app will keep its own up-to-date copy.",
    );
    expect(t("launchUpdate.downloading", { version: "0.5.0", percent: 7 })).toBe("Downloading Tessmerel 0.5.0 · 7%");
    expect(t("common.downloadFromSite")).toBe("Download from tessmerel.dev");
    expect(t("welcome.telemetry").endsWith("Settings. ")).toBe(true);
  });

  it("inserts values as they are, once, without reading them as placeholders or markup", () => {
    expect(t("connection.lostTitle", { label: "{{product}} & <b>" })).toBe("Can’t reach {{product}} & <b>");
    expect(interpolate("{{a}}-{{ b }}-{{missing}}", { a: "1", b: 2 })).toBe("1-2-{{missing}}");
  });

  it.each([
    ["agents.restart.confirmAll", 1, "Stop 1 agent and update?"],
    ["agents.restart.confirmAll", 2, "Stop 2 agents and update?"],
    ["agents.finish.confirmAll", 1, "Stop 1 agent and finish?"],
    ["agents.terminals", 0, "0 open terminals will be closed by the update."],
    ["agents.terminals", 1, "1 open terminal will be closed by the update."],
    ["agents.terminals", 21, "21 open terminals will be closed by the update."],
  ] as const)("plural %s with count %i", (key, count, expected) => {
    expect(t(key, { count })).toBe(expected);
  });

  it("writes apostrophes, quotes and the ellipsis as the typographic characters", () => {
    const straight = Object.entries(catalog).filter(([, text]) => /['"]|\.\.\./.test(text));
    expect(straight).toEqual([]);
  });

  it("gives the key itself for a missing text, never null", () => {
    expect(t("no.such.key" as never)).toBe("no.such.key");
  });

  it("holds every key the page's code asks for", () => {
    const used = new Set<string>();
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (path.endsWith(".ts")) files.push(path);
      }
    };
    walk(join(__dirname, "..", "src"));
    // Every quoted text that starts like a catalog key counts as a use.
    const prefixes = new Set(Object.keys(catalog).map((key) => key.split(".")[0]));
    for (const file of files) {
      const source = readFileSync(file, "utf8");
      for (const match of source.matchAll(/(["'`])([a-zA-Z]+(?:\.(?:[a-zA-Z]+|\$\{[\w.]+\}))+)\1/g)) {
        if (prefixes.has(match[2].split(".")[0])) used.add(match[2]);
      }
    }
    // Keys built from values: expand the known value sets.
    const expanded = [...used].flatMap((key) => {
      if (!key.includes("${")) return [key];
      const sets: Record<string, string[]> = {
        state: ["pending", "active", "done", "failed"],
        value: ["auto", "desktop", "browser"],
        "view.hold": ["restart", "finish"],
      };
      const name = /\$\{([^}]+)\}/.exec(key)![1];
      return (sets[name] ?? [`<unknown ${name}>`]).map((value) => key.replace(/\$\{[^}]+\}/, value));
    });
    const known = new Set(Object.keys(catalog).map((key) => key.replace(/_(one|other)$/, "")));
    expect(expanded.length).toBeGreaterThan(100);
    expect(expanded.filter((key) => !known.has(key))).toEqual([]);
  });
});

describe("translation registry", () => {
  it("shares one instance per page and warns once about a copy of another version", () => {
    const scope = {};
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const first = sharedI18n("0.1.0", scope);
    expect(sharedI18n("0.1.0", scope)).toBe(first);
    expect(sharedI18n("0.2.0", scope)).toBe(first);
    expect(sharedI18n("0.2.0", scope)).toBe(first);
    expect(warn).toHaveBeenCalledTimes(1);
    expect((scope as Record<symbol, unknown>)[REGISTRY_KEY]).toBeDefined();
  });

  it("refuses a namespace registered with other texts by another module", () => {
    const i18n = new I18n();
    i18n.register("desktop", { a: "A" }, "tessmerel-app://shell/assets/index-1.js?x=1");
    // The same module again (query ignored), or the same texts elsewhere, are fine.
    i18n.register("desktop", { a: "A2" }, "tessmerel-app://shell/assets/index-1.js#top");
    i18n.register("desktop", { a: "A2" }, "tessmerel-app://shell/other.js");
    expect(() => i18n.register("desktop", { a: "B" }, "tessmerel-app://shell/third.js")).toThrow(
      'The i18n namespace "desktop" is already registered with other texts. Give each catalog its own namespace.',
    );
    expect(i18n.t("desktop", "a")).toBe("A2");
  });

  it("falls back to the other form when a plural category has no text of its own", () => {
    const i18n = new I18n();
    i18n.register("n", { item_other: "{{count}} items" }, "m");
    expect(i18n.t("n", "item", { count: 1 })).toBe("1 items");
  });
});
