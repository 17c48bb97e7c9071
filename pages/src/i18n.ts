// A small translation catalog: named placeholders in double braces, plural
// forms chosen by the value "count" (Intl.PluralRules), one shared instance
// per page kept under a symbol-keyed global so that every script of the page
// sees the same texts.

export type Texts = Readonly<Record<string, string>>;
export type Values = Readonly<Record<string, string | number>>;

export const REGISTRY_VERSION = "0.1.0";
export const REGISTRY_KEY: unique symbol = Symbol.for("tessmerel.i18n.registry") as never;

const PLACEHOLDER = /\{\{\s*([A-Za-z_$][\w$]*)\s*\}\}/g;

export class I18n {
  readonly language = "en";
  readonly fallbackLanguage = "en";
  readonly supportedLanguages: readonly string[] = ["en"];
  private readonly namespaces = new Map<string, { texts: Texts; module: string }>();
  private readonly plurals = new Intl.PluralRules("en");

  /**
   * Registers the texts of a namespace. Registering the same namespace again
   * is allowed with the same texts, or from the same module (its address
   * without query or fragment); anything else is a clash and fails.
   */
  register(namespace: string, texts: Texts, moduleUrl: string): void {
    const module = stripQueryAndFragment(moduleUrl);
    const existing = this.namespaces.get(namespace);
    if (existing && existing.module !== module && !sameTexts(existing.texts, texts)) {
      throw new Error(
        `The i18n namespace ${JSON.stringify(namespace)} is already registered with other texts. Give each catalog its own namespace.`,
      );
    }
    this.namespaces.set(namespace, { texts: { ...texts }, module });
  }

  has(namespace: string, key: string): boolean {
    return this.namespaces.get(namespace)?.texts[key] !== undefined;
  }

  /**
   * The text of a key with its placeholders filled in. With a numeric
   * "count" the plural form `key_<category>` is preferred. A missing key
   * gives the key itself, never null.
   */
  t(namespace: string, key: string, values?: Values): string {
    const texts = this.namespaces.get(namespace)?.texts;
    let text: string | undefined;
    const count = values?.count;
    if (texts && typeof count === "number") {
      text = texts[`${key}_${this.plurals.select(count)}`] ?? texts[`${key}_other`];
    }
    if (text === undefined) text = texts?.[key];
    if (text === undefined) return key;
    return interpolate(text, values);
  }
}

/** Fills the named placeholders; unknown names stay as written. Values are not escaped. */
export function interpolate(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

interface Registry {
  version: string;
  instance: I18n;
  warnedVersions: string[];
}

/**
 * The shared instance of the page. A copy of this module with another
 * registry version reuses the instance already there and warns once.
 */
export function sharedI18n(version: string = REGISTRY_VERSION, scope: object = globalThis): I18n {
  const holder = scope as Record<symbol, Registry | undefined>;
  const registry = holder[REGISTRY_KEY];
  if (!registry) {
    const created: Registry = { version, instance: new I18n(), warnedVersions: [] };
    Object.defineProperty(holder, REGISTRY_KEY, { value: created, configurable: true });
    return created.instance;
  }
  if (registry.version !== version && !registry.warnedVersions.includes(version)) {
    registry.warnedVersions.push(version);
    console.warn(
      `i18n registry ${version} found registry ${registry.version} already on the page and uses it.`,
    );
  }
  return registry.instance;
}

function stripQueryAndFragment(url: string): string {
  const cut = url.search(/[?#]/);
  return cut < 0 ? url : url.slice(0, cut);
}

function sameTexts(a: Texts, b: Texts): boolean {
  const keysA = Object.keys(a);
  if (keysA.length !== Object.keys(b).length) return false;
  return keysA.every((key) => b[key] === a[key]);
}
