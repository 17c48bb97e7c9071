// Themes of the pages. The same choice is made by the small script inline in
// index.html before the stylesheet is read, so the first paint is right.

export const THEMES = ["indigo", "dark-indigo", "graphite", "paper"] as const;
export type Theme = (typeof THEMES)[number];
export const THEME_STORAGE_KEY = "tessmerel.desktop.theme";
export const LIGHT_QUERY = "(prefers-color-scheme: light)";

export function isTheme(name: unknown): name is Theme {
  return typeof name === "string" && (THEMES as readonly string[]).includes(name);
}

/** A known theme name is used as it is; anything else follows the system appearance. */
export function resolveTheme(name: unknown, systemPrefersLight: boolean): Theme {
  if (isTheme(name)) return name;
  return systemPrefersLight ? "paper" : "indigo";
}

/** Sets the theme on the document and remembers it; storage failures are ignored. */
export function applyTheme(doc: Document, theme: Theme, storage: () => Storage | null): void {
  // Written only when changed: every push applies the theme.
  const root = doc.documentElement;
  if (root.getAttribute("data-ds-theme") !== theme) root.setAttribute("data-ds-theme", theme);
  try {
    const store = storage();
    if (store && store.getItem(THEME_STORAGE_KEY) !== theme) store.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // No storage: the system appearance decides next time.
  }
}
