// The page state the application sends with the document, so that the first screen is drawn
// without waiting for a fetch. It comes as the text of a JSON script element (never run); the
// element is taken out of the document once read.

import { readPageState } from "./state";
import type { PageState } from "./types";

export const FIRST_STATE_ID = "tessmerel-page-state";

/** The state sent with the document, or null when there is none or it cannot be drawn. */
export function takeFirstState(doc: Document): PageState | null {
  const element = doc.getElementById(FIRST_STATE_ID);
  if (!element) return null;
  element.remove();
  if (element.tagName !== "SCRIPT" || element.getAttribute("type") !== "application/json") return null;
  try {
    return readPageState(element.textContent ?? "");
  } catch (error) {
    console.error("ignored the page state sent with the page:", error);
    return null;
  }
}
