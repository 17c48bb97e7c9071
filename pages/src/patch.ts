// Updating a screen in place: a freshly built screen is laid over the one on show, and every
// node that can stay, stays (same tag and same key: its "data-key", else its id, else its
// place among unkeyed siblings of its kind). Kept nodes take the new attributes, texts, form
// values and event handlers; only what changed is touched, so focus, text selection, scroll
// positions and open controls survive. New nodes are inserted where they belong and the
// others are removed, without moving the nodes that stay in order.
//
// Event handlers are looked up when the event fires (see `on`), so a kept node runs the
// handlers of the screen drawn last. Handlers must therefore reach other elements through the
// live document (by id) or the event's target, never through elements captured at build time.

type Handler = (event: Event) => void;

interface ElementData {
  handlers: Map<string, Handler>;
  /** Types for which the one dispatching listener is attached. */
  attached: Set<string>;
  /** Disabled by the state the screen was drawn from (not by a running action). */
  stateDisabled: boolean;
}

const data = new WeakMap<Element, ElementData>();
const busy = new WeakSet<Element>();

function dataOf(element: Element): ElementData {
  let found = data.get(element);
  if (!found) {
    found = { handlers: new Map(), attached: new Set(), stateDisabled: false };
    data.set(element, found);
  }
  return found;
}

function dispatch(this: Element, event: Event): void {
  data.get(this)?.handlers.get(event.type)?.(event);
}

function attach(element: Element, record: ElementData, type: string): void {
  if (record.attached.has(type)) return;
  record.attached.add(type);
  element.addEventListener(type, dispatch);
}

/** Sets the handler of an event type on an element (one per type). */
export function on(element: Element, type: string, handler: Handler): void {
  const record = dataOf(element);
  record.handlers.set(type, handler);
  attach(element, record, type);
}

/** Notes that the state disables this control (kept apart from a running action's busy mark). */
export function setStateDisabled(element: Element, disabled: boolean): void {
  dataOf(element).stateDisabled = disabled;
}

type Disableable = HTMLElement & { disabled: boolean };

function hasDisabled(element: Element): element is Disableable {
  return "disabled" in element;
}

/**
 * Controls disabled while they had the focus. The web engine would move the focus of a
 * disabled control to the page body, and a keyboard user would start again from the top; such a
 * control keeps the focus instead, marked disabled for assistive technology ("aria-disabled"),
 * and takes no click and no key press until it is enabled again.
 */
const held = new WeakSet<Element>();
const guarded = new WeakSet<Document>();

function guard(doc: Document): void {
  if (guarded.has(doc)) return;
  guarded.add(doc);
  const stop = (event: Event) => {
    if (!(event.target instanceof Element) || !held.has(event.target)) return;
    if (event instanceof KeyboardEvent && event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  // Capturing on the document: before the control's own handlers and its default action.
  doc.addEventListener("click", stop, true);
  doc.addEventListener("keydown", stop, true);
}

/** Disables or enables a control; one that has the focus keeps it while disabled. */
export function setDisabled(element: Element, disabled: boolean): void {
  if (!hasDisabled(element)) return;
  if (disabled && (held.has(element) || element.ownerDocument.activeElement === element)) {
    guard(element.ownerDocument);
    held.add(element);
    element.setAttribute("aria-disabled", "true");
    if (element.disabled) element.disabled = false;
    return;
  }
  if (held.delete(element)) element.removeAttribute("aria-disabled");
  if (element.disabled !== disabled) element.disabled = disabled;
}

/** Whether a control is disabled, in the plain way or while keeping the focus. */
export function isDisabled(element: Element): boolean {
  return held.has(element) || (hasDisabled(element) && element.disabled);
}

/** Disables a control while an action of its own runs. */
export function markBusy(element: Element): void {
  busy.add(element);
  setDisabled(element, true);
}

/** Ends the busy mark: the control is as the state last drawn wants it. */
export function clearBusy(element: Element): void {
  busy.delete(element);
  setDisabled(element, data.get(element)?.stateDisabled ?? false);
}

export function isBusy(element: Element): boolean {
  return busy.has(element);
}

// Rows by key: an element of a fresh screen may carry, in place of children, a list of rows (a
// key for each and what it is drawn from, its inputs) and the way to build one. Laid over the
// element on show, it builds only the rows whose inputs changed, and lays each over the row of
// the same key on show, which stays; the other rows are left as they are, and rows are moved
// only when the order of keys changed. A long list thus costs a comparison of inputs per row,
// not a drawing of it. What each row on show was drawn from is kept beside its parent.

/** The rows of an element: `build` draws a row from its inputs alone. */
export interface Rows<T> {
  keys: readonly string[];
  inputs: readonly T[];
  /** Whether a row drawn from `drawn` shows the same as one drawn from `next`. */
  same: (drawn: T, next: T) => boolean;
  build: (inputs: T) => Element;
}

interface DrawnRow {
  node: Node;
  inputs: unknown;
}

interface DrawnRows {
  keys: string[];
  byKey: Map<string, DrawnRow>;
  /** No key came twice (a row of a repeated key is drawn afresh each time). */
  unique: boolean;
}

const ROWS = "data-rows";
const pendingRows = new WeakMap<Element, Rows<unknown>>();
const drawnRows = new WeakMap<Element, DrawnRows>();

/** Gives `parent` (with no children of its own) the rows `rows`, drawn when it is laid out; returns it. */
export function withRows<E extends Element, T>(parent: E, rows: Rows<T>): E {
  parent.setAttribute(ROWS, "");
  pendingRows.set(parent, rows as Rows<unknown>);
  return parent;
}

/** The rows of `rows` for `parent`: the drawn ones by key, the others built. */
function layRows(rows: Rows<unknown>, shown: DrawnRows | undefined): { nodes: Node[]; drawn: DrawnRows } {
  const drawn: DrawnRows = { keys: [], byKey: new Map(), unique: true };
  const nodes: Node[] = [];
  rows.keys.forEach((key, i) => {
    const inputs = rows.inputs[i];
    const repeated = drawn.byKey.has(key);
    const before = repeated ? undefined : shown?.byKey.get(key);
    let node: Node;
    if (before === undefined) node = expandRows(rows.build(inputs));
    else if (rows.same(before.inputs as never, inputs)) node = before.node;
    else node = patch(before.node, rows.build(inputs));
    if (repeated) drawn.unique = false;
    else drawn.byKey.set(key, { node, inputs });
    drawn.keys.push(key);
    nodes.push(node);
  });
  return { nodes, drawn };
}

function sameKeys(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

function takeRows(element: Element): Rows<unknown> | undefined {
  const rows = pendingRows.get(element);
  if (rows === undefined) return undefined;
  pendingRows.delete(element);
  element.removeAttribute(ROWS);
  return rows;
}

/** Makes the children of `parent` the rows of `rows`, keeping the rows on show that did not change. */
function patchRows(parent: Element, rows: Rows<unknown>): void {
  const shown = drawnRows.get(parent);
  // Rows on show that were not drawn as rows are replaced.
  if (shown === undefined) parent.replaceChildren();
  const { nodes, drawn } = layRows(rows, shown);
  drawnRows.set(parent, drawn);
  // The same keys in the same order, each once: every row is where it was (a changed row was
  // patched where it stands).
  if (shown?.unique && sameKeys(shown.keys, drawn.keys)) return;
  arrange(parent, Array.from(parent.childNodes), nodes);
}

/** `node` with every element in it (or itself) that has rows given its rows. */
export function expandRows(node: Node): Node {
  if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.DOCUMENT_FRAGMENT_NODE) return node;
  const root = node as Element;
  const fill = (element: Element) => {
    const rows = takeRows(element);
    if (rows) patchRows(element, rows);
  };
  if (root.nodeType === Node.ELEMENT_NODE) fill(root);
  // Rows built there may hold rows of their own: looked for until none is left.
  for (let found = root.querySelector(`[${ROWS}]`); found !== null; found = root.querySelector(`[${ROWS}]`)) fill(found);
  return node;
}

function keyOf(node: Node): string | null {
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  const element = node as Element;
  return element.getAttribute("data-key") ?? (element.id || null);
}

function sameKind(a: Node, b: Node): boolean {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== Node.ELEMENT_NODE) return true;
  const x = a as Element;
  const y = b as Element;
  return x.localName === y.localName && x.namespaceURI === y.namespaceURI;
}

// "disabled" (and the mark of a control disabled with the focus) is left to syncProperties,
// which keeps a busy control disabled.
function leftToProperties(old: Element, name: string): boolean {
  return name === "disabled" || (name === "aria-disabled" && held.has(old));
}

function syncAttributes(old: Element, next: Element): void {
  for (const name of old.getAttributeNames()) {
    if (!leftToProperties(old, name) && !next.hasAttribute(name)) old.removeAttribute(name);
  }
  for (const name of next.getAttributeNames()) {
    if (leftToProperties(old, name)) continue;
    const value = next.getAttribute(name)!;
    if (old.getAttribute(name) !== value) old.setAttribute(name, value);
  }
}

// Form values live in properties once the user touched them: the new screen's values win.
function syncProperties(old: Element, next: Element): void {
  if (old instanceof HTMLInputElement && next instanceof HTMLInputElement) {
    if (old.checked !== next.checked) old.checked = next.checked;
    if (old.value !== next.value) old.value = next.value;
  } else if (old instanceof HTMLSelectElement && next instanceof HTMLSelectElement) {
    // Options are patched first (children); then the choice.
    if (old.value !== next.value) old.value = next.value;
  } else if (old instanceof HTMLProgressElement && next instanceof HTMLProgressElement) {
    if (old.value !== next.value) old.value = next.value;
  }
  if (hasDisabled(old) && hasDisabled(next)) {
    setDisabled(old, next.disabled || busy.has(old));
  } else if (old.hasAttribute("disabled") !== next.hasAttribute("disabled")) {
    old.toggleAttribute("disabled", next.hasAttribute("disabled"));
  }
}

function syncData(old: Element, next: Element): void {
  const from = data.get(next);
  const to = data.get(old);
  if (!from && !to) return;
  const record = dataOf(old);
  record.handlers = new Map(from?.handlers ?? []);
  record.stateDisabled = from?.stateDisabled ?? false;
  for (const type of record.handlers.keys()) attach(old, record, type);
}

/** Lays `next` over `old`; returns the node that is in the document afterwards. */
export function patch(old: Node, next: Node): Node {
  if (!sameKind(old, next) || keyOf(old) !== keyOf(next)) {
    const placed = expandRows(next);
    old.parentNode?.replaceChild(placed, old);
    return placed;
  }
  if (old.nodeType !== Node.ELEMENT_NODE) {
    if (old.nodeValue !== next.nodeValue) old.nodeValue = next.nodeValue;
    return old;
  }
  const element = old as Element;
  const fresh = next as Element;
  const rows = takeRows(fresh);
  syncAttributes(element, fresh);
  if (rows) {
    patchRows(element, rows);
  } else {
    drawnRows.delete(element);
    patchChildren(element, fresh);
  }
  syncProperties(element, fresh);
  syncData(element, fresh);
  return element;
}

/** Makes the children of `parent` those of `next` (whose own children are moved over or used as models). */
export function patchChildren(parent: Element, next: Element): void {
  const oldChildren = Array.from(parent.childNodes);
  const byKey = new Map<string, Node>();
  const unkeyed: Node[] = [];
  for (const child of oldChildren) {
    const key = keyOf(child);
    if (key === null) unkeyed.push(child);
    else if (!byKey.has(key)) byKey.set(key, child);
  }

  const wanted: Node[] = [];
  let cursor = 0;
  for (const child of Array.from(next.childNodes)) {
    const key = keyOf(child);
    let match: Node | undefined;
    if (key !== null) {
      match = byKey.get(key);
      if (match && sameKind(match, child)) byKey.delete(key);
      else match = undefined;
    } else {
      // The next unkeyed old node of the same kind, in order.
      let probe = cursor;
      while (probe < unkeyed.length && !sameKind(unkeyed[probe], child)) probe += 1;
      if (probe < unkeyed.length) {
        match = unkeyed[probe];
        cursor = probe + 1;
      }
    }
    wanted.push(match ? patchKept(match, child) : expandRows(child));
  }
  arrange(parent, oldChildren, wanted);
}

/**
 * Makes `wanted` the children of `parent`: the others of `oldChildren` are removed, and a node is
 * moved only when it is not where the order wants it.
 */
function arrange(parent: Element, oldChildren: readonly Node[], wanted: readonly Node[]): void {
  const keep = new Set(wanted);
  for (const child of oldChildren) if (!keep.has(child)) parent.removeChild(child);
  let place: Node | null = parent.firstChild;
  for (const node of wanted) {
    if (node === place) {
      place = place.nextSibling;
    } else {
      parent.insertBefore(node, place);
    }
  }
}

// A matched node is patched where it stands (it is never replaced: kinds and keys agree).
function patchKept(old: Node, next: Node): Node {
  return patch(old, next);
}
