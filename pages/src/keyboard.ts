// Tab and Shift+Tab go round the page's controls. Past the last control (or before the first)
// the web engine would hand the keyboard to the window around the page, where nothing takes it:
// one press with nothing focused before the next comes back in. Only the ends are handled here;
// between them the engine moves the focus as usual.

const CANDIDATES = "a[href], area[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable]";

function shownInDocument(element: HTMLElement): boolean {
  const view = element.ownerDocument.defaultView;
  for (let node: Element | null = element; node; node = node.parentElement) {
    if (node instanceof HTMLElement && (node.hidden || node.inert)) return false;
    const style = view?.getComputedStyle(node);
    if (style && (style.display === "none" || (node === element && style.visibility === "hidden"))) return false;
  }
  return true;
}

/** Whether Tab stops at the element (in document order: the pages use no positive tabindex). */
export function isTabStop(element: Element): element is HTMLElement {
  if (!(element instanceof HTMLElement) || element.tabIndex < 0) return false;
  if ((element as HTMLButtonElement).disabled) return false;
  if (element instanceof HTMLInputElement) {
    if (element.type === "hidden") return false;
    // A group of radio buttons is one stop: its checked button, else its first.
    if (element.type === "radio" && element.name) {
      const group = Array.from(element.ownerDocument.querySelectorAll<HTMLInputElement>('input[type="radio"]')).filter(
        (radio) => radio.name === element.name && radio.form === element.form && !radio.disabled,
      );
      const stop = group.find((radio) => radio.checked) ?? group[0];
      if (stop !== element) return false;
    }
  }
  return shownInDocument(element);
}

/** The page's Tab stops, in order. */
export function tabStops(doc: Document): HTMLElement[] {
  return Array.from(doc.querySelectorAll(CANDIDATES)).filter(isTabStop);
}

/**
 * Handles a Tab keydown at the ends of the page's controls: the focus goes round to the other
 * end (or, from nowhere, to the first or last control). True when it moved the focus.
 */
export function wrapTab(event: KeyboardEvent, doc: Document): boolean {
  // Shift+Tab comes as the key of its own the keyboard gives with Shift (ISO_Left_Tab): its code
  // is Tab's.
  const tab = event.key === "Tab" || event.code === "Tab";
  if (!tab || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return false;
  const stops = tabStops(doc);
  const active = doc.activeElement;
  const nowhere = !active || active === doc.body || active === doc.documentElement;
  let target: HTMLElement | undefined;
  if (stops.length === 0) {
    // Nothing to go to: the keyboard stays in the page.
    event.preventDefault();
    return false;
  }
  if (event.shiftKey) {
    const before = nowhere ? [] : stops.filter((stop) => stop !== active && follows(stop, active));
    if (before.length === 0) target = stops[stops.length - 1];
  } else {
    const after = nowhere ? [] : stops.filter((stop) => stop !== active && follows(active, stop));
    if (after.length === 0) target = stops[0];
  }
  if (!target) return false;
  event.preventDefault();
  target.focus();
  return true;
}

/** Whether `later` comes after `earlier` in document order (a control inside another comes after it). */
function follows(earlier: Element, later: Element): boolean {
  return (earlier.compareDocumentPosition(later) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}
