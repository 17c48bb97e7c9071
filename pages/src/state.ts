// Checks that a value received from the application is a page state this
// page can draw, so a malformed answer gives a clear error, never a crash.

import type { PageState, PageKind } from "./types";

const KINDS: readonly PageKind[] = [
  "blank",
  "welcome",
  "starting",
  "open-folder",
  "signing-in",
  "service-stopped",
  "update-required",
  "repair",
  "settings",
  "connection-lost",
  "agents",
  "notice",
  "page-lost",
];

const REQUIRED_ARRAYS: Partial<Record<PageKind, string[]>> = {
  starting: ["steps"],
  agents: ["spaces"],
};
const REQUIRED_OBJECTS: Partial<Record<PageKind, string[]>> = {
  settings: ["settings"],
};

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The page state in a payload (an object, or its JSON text); throws a readable error otherwise. */
export function readPageState(payload: unknown): PageState {
  let value = payload;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      throw new Error("The page state is not valid JSON.");
    }
  }
  if (!isObject(value) || !isObject(value.view)) throw new Error("The page state has no view.");
  const page = value.view.page;
  if (typeof page !== "string" || !(KINDS as readonly string[]).includes(page)) {
    throw new Error(`The page state names an unknown page: ${JSON.stringify(page)}.`);
  }
  const view = value.view;
  for (const key of REQUIRED_ARRAYS[page as PageKind] ?? []) {
    if (!Array.isArray(view[key])) throw new Error(`The ${page} page state has no "${key}" list.`);
  }
  for (const key of REQUIRED_OBJECTS[page as PageKind] ?? []) {
    if (!isObject(view[key])) throw new Error(`The ${page} page state has no "${key}" object.`);
  }
  if (page === "settings" && !isObject((view.settings as Record<string, unknown>).updates)) {
    throw new Error('The settings page state has no "updates" object.');
  }
  return value as unknown as PageState;
}
